#pragma once

// What a power cut would leave of the SQLite files in one folder: an SQLite VFS, the default
// while it lives, that passes every call on to the one before it and keeps each file's content
// as of its last sync. Every sync takes a while longer, as on a slow disk, so that whatever
// does not wait for it is seen before it. One at a time; every connection it served must be
// closed before it goes.

#include <QString>

#include <memory>

class DurableFiles final
{
    Q_DISABLE_COPY_MOVE(DurableFiles)

public:
    DurableFiles(const QString &folder, int syncDelayMs);
    ~DurableFiles();

    // Whether the files as synced hold an account of that name: they are written out to a
    // folder of their own and read back there, as after a restart.
    bool keepAccount(const QString &user, QString *error) const;
    int syncs() const;

    struct State;

private:
    std::unique_ptr<State> state;
};
