/*
 * Copies the model's status, trust snapshot and message, and re-emits them as Qt signals. A
 * notification only sets presentScheduled_ and queues present. present then compares, copies and
 * emits, so a burst of notifications in one turn yields at most one signal per part.
 */
#include "app/shell/model_presenter.h"

#include <QMetaObject>

#include "app/model/engine/velunor_model.h"
#include "app/model/trust_snapshot.h"

namespace velunor {

ObservationToken observeModelPublications(VelunorModel& model, std::function<void()> notified) {
    return model.observe(std::move(notified));
}

ModelPresenter::ModelPresenter(std::shared_ptr<VelunorModel> model, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      status_(model_->protectionStatus()),
      panel_(menuPanelPresentation(status_)),
      trust_(model_->trustSnapshot()),
      message_(model_->transientMessage()) {
    // Subscribed only after every copy is initialized, so present always has a baseline to compare
    // against.
    observation_ = observeModelPublications(*model_, [this] { modelNotified(); });
}

void ModelPresenter::modelNotified() {
    // Further notifications before the queued present runs are absorbed by this flag.
    if (presentScheduled_) return;
    presentScheduled_ = true;
    QMetaObject::invokeMethod(this, &ModelPresenter::present, Qt::QueuedConnection);
}

std::vector<ProtectionEvidenceItem> ModelPresenter::shownEvidence() const {
    return velunor::shownEvidence(trust_.evidenceItems, model_->dates());
}

void ModelPresenter::present() {
    // Cleared first, so a notification raised by a slot of the signals below schedules another
    // present.
    presentScheduled_ = false;
    const bool statusDiffers = !(model_->protectionStatus() == status_);
    const bool trustDiffers = !(model_->trustSnapshot() == trust_);
    const bool messageDiffers = model_->transientMessage() != message_;
    if (statusDiffers) {
        status_ = model_->protectionStatus();
        // The panel view is recomputed only with the status it derives from, keeping panel() in
        // step with status().
        panel_ = menuPanelPresentation(status_);
    }
    if (trustDiffers) trust_ = model_->trustSnapshot();
    if (messageDiffers) message_ = model_->transientMessage();
    // Every copy is taken before the first signal, so a slot that reads another part sees this turn's.
    if (statusDiffers) emit statusChanged();
    if (trustDiffers) emit trustChanged();
    if (messageDiffers) emit messageChanged();
}

}  // namespace velunor
