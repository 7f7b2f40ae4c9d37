/*
 * Supplies the settings window's defaults. One is a save chooser built on a QFileDialog: it opens
 * the dialog and returns at once, and the dialog's finished signal later calls the caller's
 * callback with the chosen path or with none. The other is completed(), which checks the required
 * long-lived objects and fills each empty optional seam on a copy, leaving the caller's
 * environment as it was.
 */
#include "app/ui/settings_environment.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <stdexcept>

#include "app/diagnostics/diagnostics_exporter.h"

namespace velunor {

SaveFileChooser fileDialogSaveChooser() {
    return [](QWidget* parent, const SaveFileRequest& request,
              std::function<void(std::optional<std::filesystem::path>)> chosen) {
        auto* dialog = new QFileDialog(parent, request.title);
        dialog->setObjectName(QStringLiteral("savePanel"));
        // The dialog deletes itself once answered and is parented to the window, so it needs no
        // other owner.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setLabelText(QFileDialog::Accept, request.prompt);
        dialog->setNameFilter(request.nameFilter);
        dialog->setDefaultSuffix(request.defaultSuffix);
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // Starts in Documents, or in the home folder when the platform reports no Documents folder
        // or it is missing on disk.
        if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
        dialog->setDirectory(folder);
        dialog->selectFile(request.proposedName);
        // Window-modal and answered later: the settings window's handler returns at once.
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
            // A cancel, or an accept that left no selected file, reports none rather than a path.
            const QStringList files = dialog->selectedFiles();
            if (result != QDialog::Accepted || files.isEmpty()) {
                chosen(std::nullopt);
                return;
            }
            // QFile::encodeName converts the Qt path to the local 8-bit file-name encoding, so the
            // std::filesystem path names the file the user picked.
            chosen(std::filesystem::path(QFile::encodeName(files.first()).toStdString()));
        });
        dialog->open();
    };
}

SettingsEnvironment SettingsEnvironment::completed() const {
    // Any one required member missing throws before anything is copied or filled.
    if (!presenter || !commands || !mainExecutor || !appSnapshot || !preferences || !featureBridge || !updateController)
        throw std::invalid_argument(
            "the settings window needs the presenter, the commands, the main executor, the model's "
            "diagnostics snapshot, the preferences, the feature bridge and the update controller");
    SettingsEnvironment environment = *this;
    if (!environment.makeDiagnosticsController)
        environment.makeDiagnosticsController = [executor = mainExecutor](QObject* parent) {
            return new DiagnosticsExportController(makeDefaultDiagnosticsExporter(), *executor, parent);
        };
    if (!environment.chooseSaveFile) environment.chooseSaveFile = fileDialogSaveChooser();
    if (!environment.fileViewer) environment.fileViewer = std::make_shared<desktop::FreedesktopFileViewer>();
    if (!environment.currentDate) environment.currentDate = [] { return std::chrono::system_clock::now(); };
    if (!environment.bundleInfo) environment.bundleInfo = &platform::mainBundleInfo();
    return environment;
}

}  // namespace velunor
