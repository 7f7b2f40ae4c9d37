/*
 * Asks the file manager over D-Bus to show a file, without waiting for it. If there is no bus, or
 * the call fails or times out, the file's folder is opened instead, and a reason is reported only
 * when that also fails. The reason joins a clause on the bus failure to one on the missing folder
 * opener.
 */
#include "platform/desktop/file_viewer.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>

namespace velunor::desktop {

FreedesktopFileViewer::FreedesktopFileViewer(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    if (!options_.openFolder)
        options_.openFolder = [](const QUrl& folder) { return QDesktopServices::openUrl(folder); };
}

FreedesktopFileViewer::FreedesktopFileViewer() : FreedesktopFileViewer(Options{}) {}

namespace {

// Why the bus did not bring a file manager up, the first half of the reason given to the user.
QString busFailure(const QDBusError& error) {
    switch (error.type()) {
        case QDBusError::ServiceUnknown:
        case QDBusError::NoReply:
        case QDBusError::Timeout:
        // These errors mean no file manager answered, as against one that answered with a refusal.
        case QDBusError::TimedOut: return QStringLiteral("none is running");
        default: return QStringLiteral("the file manager refused (%1)").arg(error.message());
    }
}

}  // namespace

void FreedesktopFileViewer::revealFile(const std::filesystem::path& file, RevealFailed failed) {
    // Made absolute and normalized so that parent_path names the real folder even for a relative
    // path such as a/../b.txt.
    const std::filesystem::path absolute = std::filesystem::absolute(file).lexically_normal();
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(absolute.parent_path().string()));
    // Captures by value, so the fallback still works when the watcher finishes after revealFile
    // has returned.
    auto openFolder = [open = options_.openFolder, folder, failed = std::move(failed)](const QString& busFailure) {
        if (open(folder) || !failed) return;
        failed(busFailure + QStringLiteral(", and no program that opens folders is installed"));
    };
    if (!options_.connection.isConnected()) {
        openFolder(QStringLiteral("there is no session bus"));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(options_.service, QStringLiteral("/org/freedesktop/FileManager1"),
                                       QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(absolute.string())).toString(QUrl::FullyEncoded);
    // No startup notification id: the file manager raises its window by its own means.
    call << QStringList{uri} << QString();
    // The watcher is parented to this viewer and freed with deleteLater once the reply or the
    // timeout arrives.
    auto* watcher = new QDBusPendingCallWatcher(options_.connection.asyncCall(call, options_.timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, openFolder] {
        if (watcher->isError()) openFolder(busFailure(watcher->error()));
        watcher->deleteLater();
    });
}

}  // namespace velunor::desktop
