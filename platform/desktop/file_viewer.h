// Showing a file to the user in the desktop's file manager, with the file selected. On Linux the
// file manager offers org.freedesktop.FileManager1 on the session bus; where none answers, the
// folder that holds the file is opened instead, and where nothing can open it the caller hears why.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>

namespace velunor::desktop {

class FileViewer {
public:
    // Why no file manager could be reached, as a clause for the user ("none is running, ...").
    using RevealFailed = std::function<void(const QString& reason)>;

    virtual ~FileViewer() = default;
    // Returns at once; the file manager comes up in its own time. When none can be reached, `failed`
    // runs once on this thread, possibly before this returns.
    virtual void revealFile(const std::filesystem::path& file, RevealFailed failed) = 0;
};

class FreedesktopFileViewer final : public QObject, public FileViewer {
    Q_OBJECT
public:
    struct Options {
        QDBusConnection connection = QDBusConnection::sessionBus();
        QString service = QStringLiteral("org.freedesktop.FileManager1");
        // How the folder is opened when no file manager takes the request: false when nothing on
        // this system can open it. Empty: the desktop's default handler.
        std::function<bool(const QUrl& folder)> openFolder;
        int timeoutMs = 5000;
    };

    explicit FreedesktopFileViewer(Options options, QObject* parent = nullptr);
    FreedesktopFileViewer();

    // ShowItems with the file's URI; the folder when the bus, the service or the call fails.
    void revealFile(const std::filesystem::path& file, RevealFailed failed) override;

private:
    Options options_;
};

}  // namespace velunor::desktop
