#include "durablefiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <mutex>

struct DurableFiles::State
{
    QString folder;
    int syncDelayMs = 0;
    sqlite3_vfs *real = nullptr;
    sqlite3_vfs vfs {};
    mutable std::mutex mutex;
    QHash<QString, QByteArray> synced; // by file name
    int syncs = 0;
};

namespace {

DurableFiles::State *current = nullptr;

// The file as SQLite sees it, with the real one right behind it in the same allocation.
struct File
{
    sqlite3_file base;
    sqlite3_file *real;
    QString *name; // within the folder; null for other files
};

sqlite3_file *realOf(sqlite3_file *file)
{
    return reinterpret_cast<File *>(file)->real;
}

const sqlite3_io_methods *methodsOf(sqlite3_file *file)
{
    return realOf(file)->pMethods;
}

// All of it, read through the real file.
QByteArray contentOf(sqlite3_file *real)
{
    sqlite3_int64 size = 0;
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK)
        return {};
    QByteArray content(qsizetype(size), Qt::Uninitialized);
    if (size > 0 && real->pMethods->xRead(real, content.data(), int(size), 0) != SQLITE_OK)
        return {};
    return content;
}

int fileClose(sqlite3_file *file)
{
    auto *f = reinterpret_cast<File *>(file);
    delete f->name;
    f->name = nullptr;
    return methodsOf(file)->xClose(f->real);
}

int fileRead(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    return methodsOf(file)->xRead(realOf(file), buffer, amount, offset);
}

int fileWrite(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    return methodsOf(file)->xWrite(realOf(file), buffer, amount, offset);
}

int fileTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    return methodsOf(file)->xTruncate(realOf(file), size);
}

int fileSync(sqlite3_file *file, int flags)
{
    auto *f = reinterpret_cast<File *>(file);
    const int rc = methodsOf(file)->xSync(f->real, flags);
    if (rc != SQLITE_OK || !f->name)
        return rc;
    QThread::msleep(ulong(current->syncDelayMs));
    const QByteArray content = contentOf(f->real);
    const std::lock_guard<std::mutex> lock(current->mutex);
    current->synced.insert(*f->name, content);
    ++current->syncs;
    return SQLITE_OK;
}

int fileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    return methodsOf(file)->xFileSize(realOf(file), size);
}

int fileLock(sqlite3_file *file, int level)
{
    return methodsOf(file)->xLock(realOf(file), level);
}

int fileUnlock(sqlite3_file *file, int level)
{
    return methodsOf(file)->xUnlock(realOf(file), level);
}

int fileCheckReservedLock(sqlite3_file *file, int *out)
{
    return methodsOf(file)->xCheckReservedLock(realOf(file), out);
}

int fileControl(sqlite3_file *file, int op, void *arg)
{
    return methodsOf(file)->xFileControl(realOf(file), op, arg);
}

int fileSectorSize(sqlite3_file *file)
{
    return methodsOf(file)->xSectorSize(realOf(file));
}

int fileDeviceCharacteristics(sqlite3_file *file)
{
    return methodsOf(file)->xDeviceCharacteristics(realOf(file));
}

int fileShmMap(sqlite3_file *file, int page, int size, int extend, void volatile **out)
{
    return methodsOf(file)->xShmMap(realOf(file), page, size, extend, out);
}

int fileShmLock(sqlite3_file *file, int offset, int n, int flags)
{
    return methodsOf(file)->xShmLock(realOf(file), offset, n, flags);
}

void fileShmBarrier(sqlite3_file *file)
{
    methodsOf(file)->xShmBarrier(realOf(file));
}

int fileShmUnmap(sqlite3_file *file, int deleteFlag)
{
    return methodsOf(file)->xShmUnmap(realOf(file), deleteFlag);
}

int fileFetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **out)
{
    return methodsOf(file)->xFetch(realOf(file), offset, amount, out);
}

int fileUnfetch(sqlite3_file *file, sqlite3_int64 offset, void *page)
{
    return methodsOf(file)->xUnfetch(realOf(file), offset, page);
}

// The real VFS of Unix systems has every method of version 3.
const sqlite3_io_methods fileMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

QString watchedName(const char *path)
{
    if (!path)
        return {};
    const QFileInfo info(QString::fromUtf8(path));
    return info.absolutePath() == current->folder ? info.fileName() : QString();
}

int vfsOpen(sqlite3_vfs *, const char *path, sqlite3_file *file, int flags, int *outFlags)
{
    auto *f = reinterpret_cast<File *>(file);
    f->real = reinterpret_cast<sqlite3_file *>(f + 1);
    f->name = nullptr;
    const int rc = current->real->xOpen(current->real, path, f->real, flags, outFlags);
    if (rc != SQLITE_OK || !f->real->pMethods) {
        f->base.pMethods = nullptr;
        return rc;
    }
    if (const QString name = watchedName(path); !name.isEmpty()) {
        f->name = new QString(name);
        // What was there before is taken as on the disk already.
        const std::lock_guard<std::mutex> lock(current->mutex);
        if (!current->synced.contains(name))
            current->synced.insert(name, contentOf(f->real));
    }
    f->base.pMethods = &fileMethods;
    return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs *, const char *path, int syncDir)
{
    const int rc = current->real->xDelete(current->real, path, syncDir);
    if (const QString name = watchedName(path); rc == SQLITE_OK && !name.isEmpty()) {
        const std::lock_guard<std::mutex> lock(current->mutex);
        current->synced.remove(name);
    }
    return rc;
}

} // namespace

DurableFiles::DurableFiles(const QString &folder, int syncDelayMs)
    : state(std::make_unique<State>())
{
    Q_ASSERT(!current);
    state->folder = QFileInfo(folder).absoluteFilePath();
    state->syncDelayMs = syncDelayMs;
    state->real = sqlite3_vfs_find(nullptr);
    state->vfs = *state->real;
    state->vfs.pNext = nullptr;
    state->vfs.zName = "velmora-durable-files";
    state->vfs.szOsFile = int(sizeof(File)) + state->real->szOsFile;
    state->vfs.xOpen = vfsOpen;
    state->vfs.xDelete = vfsDelete;
    current = state.get();
    sqlite3_vfs_register(&state->vfs, 1);
}

DurableFiles::~DurableFiles()
{
    sqlite3_vfs_unregister(&state->vfs);
    sqlite3_vfs_register(state->real, 1);
    current = nullptr;
}

int DurableFiles::syncs() const
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    return state->syncs;
}

bool DurableFiles::keepAccount(const QString &user, QString *error) const
{
    QTemporaryDir after;
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        for (auto it = state->synced.cbegin(); it != state->synced.cend(); ++it) {
            QFile file(QDir(after.path()).filePath(it.key()));
            if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size()) {
                *error = file.errorString();
                return false;
            }
        }
    }
    // Read back with the real VFS, outside the folder watched.
    sqlite3 *db = nullptr;
    const QByteArray path =
            QFile::encodeName(QDir(after.path()).filePath(QStringLiteral("accounts.sqlite")));
    bool found = false;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, state->real->zName)
        == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM accounts WHERE user = ?", -1, &statement, nullptr)
            == SQLITE_OK) {
            const QByteArray utf8 = user.toUtf8();
            sqlite3_bind_text(statement, 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            const int step = sqlite3_step(statement);
            found = step == SQLITE_ROW;
            if (step == SQLITE_DONE)
                *error = QStringLiteral("the account is not in the files as synced");
        }
        if (!found && error->isEmpty())
            *error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(statement);
    } else {
        *error = QStringLiteral("no account file on the disk");
    }
    sqlite3_close(db);
    return found;
}
