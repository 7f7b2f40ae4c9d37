// What the settings window is built from: the application's long-lived objects, which outlive every
// window, and the desktop seams its pages use. Each window reads the model's state through the
// presenter and starts the model's operations through the command port, so an operation outlives the
// window that started it.
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/async/executor.h"
#include "app/diagnostics/diagnostics_export_controller.h"
#include "app/model/date_texts.h"
#include "app/shell/app_feature.h"
#include "app/shell/app_preferences.h"
#include "app/shell/app_update.h"
#include "app/shell/model_commands.h"
#include "app/shell/model_presenter.h"
#include "platform/bundle_info.h"
#include "platform/desktop/file_viewer.h"

class QObject;
class QWidget;

namespace velunor {

// What the save panel asks for.
struct SaveFileRequest {
    QString title;
    QString prompt;        // the accept button's text
    QString proposedName;  // the name field's text
    QString nameFilter;    // e.g. "Zip archives (*.zip)"
    QString defaultSuffix;
    bool operator==(const SaveFileRequest&) const = default;
};

// Asks the user where to save without waiting: `chosen` runs later with the file, or with none
// when the user cancels. A panel shown over `parent` goes away with it, and then never answers.
using SaveFileChooser = std::function<void(QWidget* parent, const SaveFileRequest& request,
                                           std::function<void(std::optional<std::filesystem::path>)> chosen)>;
// A window-modal file dialog.
SaveFileChooser fileDialogSaveChooser();

struct SettingsEnvironment {
    // Required; all of them live as long as the application.
    ModelPresenter* presenter = nullptr;
    ModelCommands* commands = nullptr;
    async::Executor* mainExecutor = nullptr;
    // The model's state as the diagnostics export records it, read when the user exports.
    std::function<DiagnosticsAppSnapshot()> appSnapshot;
    AppPreferences* preferences = nullptr;
    AppFeatureBridge* featureBridge = nullptr;
    AppUpdateController* updateController = nullptr;

    // The hotkeys page's content, made each time the page is shown; empty: an empty page.
    std::function<QWidget*(QWidget* parent)> hotkeySection;

    // Optional; empty or null means the application's own.
    // A new export controller for each window (the default exporter on the main executor).
    std::function<DiagnosticsExportController*(QObject* parent)> makeDiagnosticsController;
    SaveFileChooser chooseSaveFile;                        // a file dialog
    std::shared_ptr<desktop::FileViewer> fileViewer;       // the desktop's file manager
    std::function<Date()> currentDate;                     // the wall clock
    const platform::InfoDictionary* bundleInfo = nullptr;  // the main bundle's Info.plist

    // Fills what is optional; throws std::invalid_argument when something required is missing.
    SettingsEnvironment completed() const;
};

}  // namespace velunor
