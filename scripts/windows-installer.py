#!/usr/bin/python3
"""Makes the Windows Installer package of a deployed Velmora folder with msitools' wixl.

    windows-installer.py make FOLDER VERSION MSI      describe and build in one go
    windows-installer.py describe FOLDER VERSION      print the WiX description only
    windows-installer.py build WXS FOLDER MSI         build from a (possibly edited) description

The package installs per user, without administrator rights, into
%LOCALAPPDATA%\\Programs\\Velmora, with a Start-menu shortcut "Velmora" and an entry in the
installed programs that names the folder. VERSION is the installer's major.minor.build. A
package of a higher version replaces any installed one (a major upgrade keyed on UPGRADE_CODE).

The same inputs give the same package byte for byte: every GUID is derived (the ProductCode from
the version, the PackageCode from the description and the files), and the package's two times
come from SOURCE_DATE_EPOCH (wixl itself writes a random PackageCode and the current time). The
package is built under a temporary name and moved into place only when it is complete.

Run by Debian's interpreter, which has the GObject bindings that the stamping step needs
(packages wixl, gir1.2-libmsi-1.0, python3-gi).
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
import xml.etree.ElementTree as ET

# Never change it: Windows Installer finds the older versions it replaces by this code.
UPGRADE_CODE = uuid.UUID("2CF0CE80-EC66-4721-AAD5-86AD39CA0F6F")
PRODUCT = "Velmora"
ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "res", "velmora.ico")
# wixl reads sources relative to its working folder only; the build runs in a staging folder
# that holds the icon and a link to the deployed folder under this name.
STAGED_FOLDER = "files"
STAGED_ICON = "velmora.ico"
# Windows Installer keeps per-user key paths under HKCU (a profile folder may not hold one).
KEY_PATH_KEY = "Software\\Velmora\\Installer"
WIX_NS = "http://schemas.microsoft.com/wix/2006/wi"


def fail(message):
    print(f"windows-installer: {message}", file=sys.stderr)
    sys.exit(1)


def derived_guid(name):
    # Windows Installer wants GUIDs in capitals.
    return "{" + str(uuid.uuid5(UPGRADE_CODE, name)).upper() + "}"


def check_version(version):
    fields = version.split(".")
    limits = (255, 255, 65535)
    if len(fields) != 3 or not all(f.isdigit() for f in fields) or any(
        int(f) > limit for f, limit in zip(fields, limits)
    ):
        fail(f"version '{version}' is not major.minor.build within 255.255.65535")


def identifier(prefix, relative):
    # Letters, digits, underscores and periods, at most 72 characters.
    text = prefix + re.sub(r"[^A-Za-z0-9_.]", "_", relative)
    if len(text) > 72:
        text = prefix + hashlib.sha256(relative.encode()).hexdigest()[:32]
    return text


def key_path(component, name):
    ET.SubElement(component, "RegistryValue", Root="HKCU", Key=KEY_PATH_KEY, Name=name,
                  Type="integer", Value="1", KeyPath="yes")


def describe(folder, version):
    check_version(version)
    if not os.path.isfile(os.path.join(folder, "Velmora.exe")):
        fail(f"{folder} holds no Velmora.exe")
    ET.register_namespace("", WIX_NS)
    wix = ET.Element("Wix", xmlns=WIX_NS)
    product = ET.SubElement(wix, "Product", Id=derived_guid("product " + version), Name=PRODUCT,
                            Language="1033", Version=version, Manufacturer=PRODUCT,
                            UpgradeCode="{" + str(UPGRADE_CODE).upper() + "}")
    ET.SubElement(product, "Package", InstallerVersion="500", Compressed="yes",
                  InstallScope="perUser", Description=f"{PRODUCT} {version}")
    ET.SubElement(product, "MajorUpgrade",
                  DowngradeErrorMessage="A newer version of Velmora is already installed.")
    ET.SubElement(product, "Media", Id="1", Cabinet="velmora.cab", EmbedCab="yes")
    ET.SubElement(product, "Icon", Id="velmora.ico", SourceFile=STAGED_ICON)
    # Windows Installer writes the installed programs' entry itself, under HKLM even for a
    # per-user product, where the package cannot write: the size from the files' costs, the icon
    # through the product's registration. The entry offers neither to change nor to repair: the
    # package has no choices to change.
    for name, value in (("ARPPRODUCTICON", "velmora.ico"), ("ARPNOMODIFY", "1"),
                        ("ARPNOREPAIR", "1")):
        ET.SubElement(product, "Property", Id=name, Value=value)
    # The entry's install location, once costing has resolved the folders. wixl ignores After=
    # (the action would run after InstallFinalize, too late), so it gets a number between
    # CostFinalize (1000) and InstallValidate (1400); without Impersonate wixl marks a property
    # action as deferred-only, which it is not.
    ET.SubElement(product, "CustomAction", Id="SetInstallLocation", Property="ARPINSTALLLOCATION",
                  Value="[INSTALLDIR]", Impersonate="yes")
    sequence = ET.SubElement(product, "InstallExecuteSequence")
    ET.SubElement(sequence, "Custom", Action="SetInstallLocation", Sequence="1001")

    target = ET.SubElement(product, "Directory", Id="TARGETDIR", Name="SourceDir")
    local = ET.SubElement(target, "Directory", Id="LocalAppDataFolder")
    programs = ET.SubElement(local, "Directory", Id="ProgramsDir", Name="Programs")
    menu = ET.SubElement(target, "Directory", Id="ProgramMenuFolder")
    components = []

    # wixl ignores RemoveFolder/@Directory: each folder the package makes is removed by a
    # component of its own folder (only when empty, so others' programs keep theirs).
    programs_component = ET.SubElement(programs, "Component", Id="ProgramsFolder",
                                       Guid=derived_guid("component Programs"))
    ET.SubElement(programs_component, "RemoveFolder", Id="RemoveProgramsFolder", On="uninstall")
    key_path(programs_component, "ProgramsFolder")
    components.append("ProgramsFolder")

    def add_folder(parent, path, relative):
        directory_id = "INSTALLDIR" if not relative else identifier("Dir_", relative)
        directory = ET.SubElement(parent, "Directory", Id=directory_id,
                                  Name=PRODUCT if not relative else os.path.basename(relative))
        component_id = identifier("Folder_", relative or ".")
        component = ET.SubElement(directory, "Component", Id=component_id,
                                  Guid=derived_guid("component " + (relative or ".")))
        components.append(component_id)
        entries = sorted(os.listdir(path))
        for name in entries:
            full = os.path.join(path, name)
            if os.path.isfile(full) and not os.path.islink(full):
                file_relative = os.path.join(relative, name) if relative else name
                ET.SubElement(component, "File", Id=identifier("File_", file_relative), Name=name,
                              Source=f"{STAGED_FOLDER}/{file_relative}", KeyPath="no")
        ET.SubElement(component, "RemoveFolder", Id=identifier("Remove_", relative or "."),
                      On="uninstall")
        key_path(component, component_id)
        for name in entries:
            full = os.path.join(path, name)
            if os.path.isdir(full) and not os.path.islink(full):
                add_folder(directory, full, os.path.join(relative, name) if relative else name)
            elif not os.path.isfile(full):
                fail(f"{full} is neither a file nor a folder")

    add_folder(programs, folder, "")

    shortcut_component = ET.SubElement(menu, "Component", Id="StartMenuShortcut",
                                       Guid=derived_guid("component shortcut"))
    # No icon of its own: the shell shows the target's, the one Velmora.exe carries.
    ET.SubElement(shortcut_component, "Shortcut", Id="VelmoraShortcut", Name=PRODUCT,
                  Target="[INSTALLDIR]Velmora.exe", WorkingDirectory="INSTALLDIR")
    key_path(shortcut_component, "StartMenuShortcut")
    components.append("StartMenuShortcut")

    feature = ET.SubElement(product, "Feature", Id="Velmora", Title=PRODUCT, Level="1",
                            Absent="disallow")
    for component_id in components:
        ET.SubElement(feature, "ComponentRef", Id=component_id)
    ET.indent(wix)
    return '<?xml version="1.0" encoding="utf-8"?>\n' + ET.tostring(wix, encoding="unicode") + "\n"


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def package_code(wxs_text, folder, icon):
    # Windows Installer takes two packages with one PackageCode for the same package, so it
    # follows everything that goes into the package.
    digest = hashlib.sha256(wxs_text.encode())
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(root, name)
            digest.update(f"{os.path.relpath(full, folder)} {file_digest(full)}\n".encode())
    digest.update(f"icon {file_digest(icon)}\n".encode())
    return derived_guid("package " + digest.hexdigest())


def stamp(msi, code, epoch):
    import gi

    gi.require_version("Libmsi", "1.0")
    from gi.repository import Libmsi

    database = Libmsi.Database.new(msi, Libmsi.DbFlags.TRANSACT, None)
    summary = Libmsi.SummaryInfo.new(database, 3)
    filetime = (epoch + 11644473600) * 10_000_000  # 100 ns steps since 1601
    summary.set_filetime(Libmsi.Property.CREATED_TM, filetime)
    summary.set_filetime(Libmsi.Property.LASTSAVED_TM, filetime)
    summary.set_string(Libmsi.Property.UUID, code)
    summary.persist()
    database.commit()


def discard(msi):
    # An older package of that name must not pass for this one if the build fails.
    for stale in (msi, msi + ".part"):
        if os.path.exists(stale):
            os.remove(stale)


def build(wxs_text, folder, msi, icon):
    output = os.path.abspath(msi)
    partial = output + ".part"
    if shutil.which("wixl") is None:
        fail("wixl is missing (Debian package wixl); no package written")
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or time.time())
    with tempfile.TemporaryDirectory(prefix="velmora-msi-") as staging:
        os.symlink(os.path.abspath(folder), os.path.join(staging, STAGED_FOLDER))
        shutil.copyfile(icon, os.path.join(staging, STAGED_ICON))
        wxs = os.path.join(staging, "Velmora.wxs")
        with open(wxs, "w", encoding="utf-8") as f:
            f.write(wxs_text)
        try:
            # The cabinet stores each file's local time.
            built = subprocess.run(["wixl", "-a", "x64", "-o", partial, wxs], cwd=staging,
                                   env=dict(os.environ, TZ="UTC"), check=False)
            if built.returncode != 0:
                fail(f"wixl failed (exit code {built.returncode}); no package written")
            try:
                stamp(partial, package_code(wxs_text, folder, icon), epoch)
            except Exception as error:  # GLib's errors, or the bindings missing
                fail(f"cannot stamp {partial} ({error}); no package written")
            os.replace(partial, output)
        finally:
            if os.path.exists(partial):
                os.remove(partial)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--icon", default=ICON, help="the icon of the installed programs' entry")
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("make")
    make.add_argument("folder")
    make.add_argument("version")
    make.add_argument("msi")
    show = commands.add_parser("describe")
    show.add_argument("folder")
    show.add_argument("version")
    from_wxs = commands.add_parser("build")
    from_wxs.add_argument("wxs")
    from_wxs.add_argument("folder")
    from_wxs.add_argument("msi")
    args = parser.parse_args()

    if args.command == "describe":
        sys.stdout.write(describe(args.folder, args.version))
        return
    discard(os.path.abspath(args.msi))
    if args.command == "make":
        build(describe(args.folder, args.version), args.folder, args.msi, args.icon)
    else:
        with open(args.wxs, encoding="utf-8") as f:
            build(f.read(), args.folder, args.msi, args.icon)


if __name__ == "__main__":
    main()
