#include "platform/desktop/file_viewer.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>

namespace velunor::desktop {

FreedesktopFileViewer::FreedesktopFileViewer(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    if (!options_.openFolder) options_.openFolder = [](const QUrl& folder) { QDesktopServices::openUrl(folder); };
}

FreedesktopFileViewer::FreedesktopFileViewer() : FreedesktopFileViewer(Options{}) {}

void FreedesktopFileViewer::revealFile(const std::filesystem::path& file) {
    const std::filesystem::path absolute = std::filesystem::absolute(file).lexically_normal();
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(absolute.parent_path().string()));
    auto openFolder = [open = options_.openFolder, folder] { open(folder); };
    if (!options_.connection.isConnected()) {
        openFolder();
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(options_.service, QStringLiteral("/org/freedesktop/FileManager1"),
                                       QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(absolute.string())).toString(QUrl::FullyEncoded);
    // No startup notification id: the file manager raises its window by its own means.
    call << QStringList{uri} << QString();
    auto* watcher = new QDBusPendingCallWatcher(options_.connection.asyncCall(call, options_.timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, openFolder] {
        if (watcher->isError()) openFolder();
        watcher->deleteLater();
    });
}

}  // namespace velunor::desktop
