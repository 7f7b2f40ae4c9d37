// Turns the protection model's notifications into Qt signals. The model notifies from inside its
// own work; the presenter only marks that something changed and, on the next turn of the event
// loop, takes copies of what the model shows and emits one signal for each part that differs from
// what it emitted last, so several notifications in one turn make one emission. Widgets read the
// copies, never the model inside its callback.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/model/observable.h"
#include "app/model/protection_types.h"
#include "app/shell/menu_panel_presentation.h"

namespace velunor {

class VelunorModel;

// Subscribes to the model's notifications. The one place that knows how the model announces a
// publication.
[[nodiscard]] ObservationToken observeModelPublications(VelunorModel& model, std::function<void()> notified);

class ModelPresenter final : public QObject {
    Q_OBJECT
public:
    // Starts from what the model shows now.
    explicit ModelPresenter(std::shared_ptr<VelunorModel> model, QObject* parent = nullptr);

    const ProtectionStatusSnapshot& status() const { return status_; }
    // The menu panel's view of status(), taken with it.
    const MenuPanelPresentation& panel() const { return panel_; }
    const ProtectionTrustSnapshot& trust() const { return trust_; }
    const std::string& message() const { return message_; }
    // trust()'s evidence items with their date texts made: for a view that shows them, when it does.
    std::vector<ProtectionEvidenceItem> shownEvidence() const;

signals:
    void statusChanged();
    void trustChanged();
    void messageChanged();

private:
    void modelNotified();
    void present();

    std::shared_ptr<VelunorModel> model_;
    ProtectionStatusSnapshot status_;
    MenuPanelPresentation panel_;
    ProtectionTrustSnapshot trust_;
    std::string message_;
    bool presentScheduled_ = false;
    ObservationToken observation_;
};

}  // namespace velunor
