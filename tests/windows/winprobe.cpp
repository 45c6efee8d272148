// Asks Windows what a user's desktop would find, in "key value" lines (tab-separated fields where
// a line has several), and trusts a test's CA in a prefix. Run under Wine by tst_windows,
// tst_installer, the Windows tree's tst_httpmgr_tls and bench_tls.
//   velmora-winprobe [window]   the program's top-level window: its title, the client area,
//                               whether the frame offers to maximise or to be dragged to another
//                               size, and what becomes of a larger size asked for from outside
//                               (a drag of the frame ends in the same request)
//   velmora-winprobe installed  the user's folders, the Start-menu shortcut "Velmora" as the
//                               shell reads it, the entries of the installed programs named
//                               "Velmora" (with their folder, size and icon), and the products
//                               Windows Installer relates to the UPGRADECODE given after the
//                               command
//   velmora-winprobe trust-root CA, distrust-root CA
//                               the CA in the PEM file CA added to the current user's root store,
//                               or taken out of it: how a test or a benchmark under Wine, in a
//                               prefix of its own, trusts its own CA, as Wine's Schannel takes
//                               none from Qt's settings; "trusted" or "distrusted" when done

#include <windows.h>

#include <msi.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

void printClientSize(HWND window, const char *label)
{
    RECT client;
    GetClientRect(window, &client);
    std::printf("%s %ldx%ld\n", label, client.right - client.left, client.bottom - client.top);
}

int probeWindow()
{
    HWND window = FindWindowW(nullptr, L"Velmora");
    if (!window) {
        std::printf("no top-level window titled Velmora\n");
        return 1;
    }
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    std::printf("title %ls\n", title);
    printClientSize(window, "client");
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    std::printf("maximize-box %d\n", (style & WS_MAXIMIZEBOX) ? 1 : 0);
    // The resizable border: over it the pointer turns into resize arrows.
    std::printf("thick-frame %d\n", (style & WS_THICKFRAME) ? 1 : 0);

    RECT frame;
    GetWindowRect(window, &frame);
    SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + 100,
                 frame.bottom - frame.top + 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    printClientSize(window, "client-after-resize");
    return 0;
}

std::wstring knownFolder(REFKNOWNFOLDERID id)
{
    wchar_t *path = nullptr;
    std::wstring result;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)))
        result = path;
    CoTaskMemFree(path);
    return result;
}

// What the shell reads from the shortcut, not what a parser of the file format would.
void probeShortcut(const std::wstring &file)
{
    std::printf("shortcut %ls\n", file.c_str());
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES)
        return;
    IShellLinkW *link = nullptr;
    IPersistFile *persist = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void **>(&link))))
        return;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&persist)))
        && SUCCEEDED(persist->Load(file.c_str(), STGM_READ))) {
        wchar_t text[MAX_PATH] = {};
        int index = 0;
        if (SUCCEEDED(link->GetPath(text, MAX_PATH, nullptr, 0)))
            std::printf("shortcut-target %ls\n", text);
        text[0] = 0;
        link->GetArguments(text, MAX_PATH);
        std::printf("shortcut-arguments %ls\n", text);
        text[0] = 0;
        link->GetWorkingDirectory(text, MAX_PATH);
        std::printf("shortcut-workdir %ls\n", text);
        text[0] = 0;
        link->GetIconLocation(text, MAX_PATH, &index);
        std::printf("shortcut-icon %ls\t%d\n", text, index);
    }
    if (persist)
        persist->Release();
    link->Release();
}

std::wstring stringValue(HKEY key, const wchar_t *name)
{
    wchar_t data[1024] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(data), &size)
                != ERROR_SUCCESS
        || (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    return data;
}

// A DWORD in decimal, or an empty string when there is none.
std::wstring numberValue(HKEY key, const wchar_t *name)
{
    DWORD data = 0;
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&data), &size)
                != ERROR_SUCCESS
        || type != REG_DWORD)
        return {};
    return std::to_wstring(data);
}

// Both hives, and both views of the machine's one (an entry may sit in either): its version,
// uninstall command, folder, size in KB, icon and whether Windows Installer made it.
void probeUninstallEntries()
{
    struct View
    {
        HKEY root;
        REGSAM view;
        const char *name;
    };
    const View views[] = { { HKEY_CURRENT_USER, 0, "HKCU" },
                           { HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "HKLM" },
                           { HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "HKLM32" } };
    const wchar_t *uninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    for (const View &v : views) {
        HKEY list;
        if (RegOpenKeyExW(v.root, uninstall, 0, KEY_READ | v.view, &list) != ERROR_SUCCESS)
            continue;
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            DWORD length = 256;
            if (RegEnumKeyExW(list, i, name, &length, nullptr, nullptr, nullptr, nullptr)
                != ERROR_SUCCESS)
                break;
            HKEY entry;
            if (RegOpenKeyExW(list, name, 0, KEY_READ | v.view, &entry) != ERROR_SUCCESS)
                continue;
            // The installed programs leave out system components.
            if (stringValue(entry, L"DisplayName") == L"Velmora"
                && numberValue(entry, L"SystemComponent") != L"1")
                std::printf("entry %s\t%ls\t%ls\t%ls\t%ls\t%ls\t%ls\t%ls\n", v.name, name,
                            stringValue(entry, L"DisplayVersion").c_str(),
                            stringValue(entry, L"UninstallString").c_str(),
                            stringValue(entry, L"InstallLocation").c_str(),
                            numberValue(entry, L"EstimatedSize").c_str(),
                            stringValue(entry, L"DisplayIcon").c_str(),
                            numberValue(entry, L"WindowsInstaller").c_str());
            RegCloseKey(entry);
        }
        RegCloseKey(list);
    }
}

void probeRelatedProducts(const wchar_t *upgradeCode)
{
    wchar_t product[39];
    for (DWORD i = 0; MsiEnumRelatedProductsW(upgradeCode, 0, i, product) == ERROR_SUCCESS; ++i) {
        wchar_t version[64] = {};
        DWORD length = 64;
        MsiGetProductInfoW(product, L"VersionString", version, &length);
        wchar_t icon[MAX_PATH] = {};
        length = MAX_PATH;
        MsiGetProductInfoW(product, L"ProductIcon", icon, &length);
        std::printf("product %ls\t%ls\t%ls\n", product, version, icon);
    }
}

int probeInstalled(const wchar_t *upgradeCode)
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return 1;
    std::printf("localappdata %ls\n", knownFolder(FOLDERID_LocalAppData).c_str());
    probeShortcut(knownFolder(FOLDERID_Programs) + L"\\Velmora.lnk");
    probeUninstallEntries();
    probeRelatedProducts(upgradeCode);
    CoUninitialize();
    return 0;
}

// The first certificate of a PEM file, in DER; empty when there is none.
std::vector<BYTE> firstCertificate(const wchar_t *pemFile)
{
    std::vector<BYTE> der;
    FILE *file = _wfopen(pemFile, L"rb");
    if (!file)
        return der;
    std::string pem;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        pem.append(buffer, n);
    std::fclose(file);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
        return der;
    der.resize(size);
    if (!CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr))
        der.clear();
    return der;
}

// The store must be closed, or what was added is lost; what is taken out goes only through the
// registry's store.
int changeRootStore(const wchar_t *pemFile, bool trust)
{
    const std::vector<BYTE> der = firstCertificate(pemFile);
    if (der.empty()) {
        std::printf("no certificate in %ls\n", pemFile);
        return 1;
    }
    HCERTSTORE store = trust ? CertOpenSystemStoreW(0, L"ROOT")
                             : CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                             CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) {
        std::printf("cannot open the root store: error %lu\n", GetLastError());
        return 1;
    }
    bool done = false;
    if (trust) {
        done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                DWORD(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                nullptr);
    } else if (PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                    DWORD(der.size()))) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, wanted, nullptr);
        done = !found || CertDeleteCertificateFromStore(found); // deleting frees found
        CertFreeCertificateContext(wanted);
    }
    const DWORD error = done ? 0 : GetLastError();
    CertCloseStore(store, 0);
    if (!done) {
        std::printf("cannot change the root store: error %lu\n", error);
        return 1;
    }
    std::printf(trust ? "trusted\n" : "distrusted\n");
    return 0;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int status = 2;
    if (argc < 2 || std::wcscmp(argv[1], L"window") == 0)
        status = probeWindow();
    else if (argc == 3 && std::wcscmp(argv[1], L"installed") == 0)
        status = probeInstalled(argv[2]);
    else if (argc == 3
             && (std::wcscmp(argv[1], L"trust-root") == 0
                 || std::wcscmp(argv[1], L"distrust-root") == 0))
        status = changeRootStore(argv[2], std::wcscmp(argv[1], L"trust-root") == 0);
    else
        std::printf("usage: velmora-winprobe [window | installed UPGRADECODE | trust-root CA"
                    " | distrust-root CA]\n");
    LocalFree(argv);
    std::fflush(stdout);
    return status;
}
