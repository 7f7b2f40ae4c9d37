// Showing a file to the user in the desktop's file manager, with the file selected. On Linux the
// file manager offers org.freedesktop.FileManager1 on the session bus; where none answers, the
// folder that holds the file is opened instead.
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
    virtual ~FileViewer() = default;
    // Returns at once; the file manager comes up in its own time.
    virtual void revealFile(const std::filesystem::path& file) = 0;
};

class FreedesktopFileViewer final : public QObject, public FileViewer {
    Q_OBJECT
public:
    struct Options {
        QDBusConnection connection = QDBusConnection::sessionBus();
        QString service = QStringLiteral("org.freedesktop.FileManager1");
        // How the folder is opened when no file manager takes the request.
        std::function<void(const QUrl& folder)> openFolder;  // empty: the desktop's default handler
        int timeoutMs = 5000;
    };

    explicit FreedesktopFileViewer(Options options, QObject* parent = nullptr);
    FreedesktopFileViewer();

    // ShowItems with the file's URI; the folder when the bus, the service or the call fails.
    void revealFile(const std::filesystem::path& file) override;

private:
    Options options_;
};

}  // namespace velunor::desktop
