// Stand-ins for the application's desktop seams: a log that keeps its lines, a login item that
// counts and fails on request, lifecycle events sent by hand, and a status bar of plain items.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/app_logger.h"
#include "platform/desktop/lifecycle_events.h"
#include "platform/desktop/login_item.h"
#include "platform/desktop/status_bar.h"

namespace velunor::testing {

// Each log call appends one entry in call order, with nothing dropped or merged, so a test can
// compare `entries` whole against an expected list.
class CapturingAppLogger final : public desktop::AppLogger {
public:
    struct Entry {
        std::string category;
        std::string message;
        // The defaulted comparison matches category and then message, which lets vectors of
        // entries be compared directly.
        bool operator==(const Entry&) const = default;
    };
    void log(std::string_view category, std::string_view message) override {
        entries.push_back({std::string(category), std::string(message)});
    }
    // Keeps only exact category matches, in arrival order; a category that was never logged gives
    // an empty vector.
    std::vector<std::string> messages(std::string_view category) const {
        std::vector<std::string> result;
        for (const auto& entry : entries)
            if (entry.category == category) result.push_back(entry.message);
        return result;
    }
    std::vector<Entry> entries;
};

// Register and unregister share the one `failure` answer, so a test cannot fail only one of them.
class FakeLoginItem final : public desktop::LoginItem {
public:
    std::optional<std::string> registerItem() override {
        // The count rises even when `failure` is set, so a test can check that an attempt was made
        // whatever it answered.
        ++registrations;
        return failure;
    }
    std::optional<std::string> unregisterItem() override {
        ++unregistrations;
        return failure;
    }
    int registrations = 0;
    int unregistrations = 0;
    std::optional<std::string> failure;  // what every call answers
};

class FakeLifecycleEvents final : public desktop::LifecycleEventSource {
public:
    // A later call replaces the earlier handler; `handlersSet` counts every call, so a test can
    // tell whether the handler was installed twice.
    void setHandler(Handler handler) override {
        ++handlersSet;
        handler_ = std::move(handler);
    }
    // Delivers the event synchronously on the caller's thread; an event sent before any handler is
    // set is dropped.
    void send(desktop::LifecycleEvent event) {
        if (handler_) handler_(event);
    }
    int handlersSet = 0;

private:
    Handler handler_;
};

class FakeStatusItem final : public desktop::StatusItem {
public:
    // The button flag is fixed for the item's life, while the autosave name can later be changed
    // through `setAutosaveName`.
    FakeStatusItem(std::optional<std::string> name, bool button) : name_(std::move(name)), button_(button) {}
    std::optional<std::string> autosaveName() const override { return name_; }
    void setAutosaveName(const std::string& name) override { name_ = name; }
    bool hasButton() const override { return button_; }

private:
    std::optional<std::string> name_;
    bool button_;
};

class FakeStatusBar final : public desktop::StatusBar {
public:
    // The bar keeps a shared reference and returns the same item, so a test can inspect or change
    // it after the code under test has read the bar; items stay in insertion order.
    std::shared_ptr<FakeStatusItem> add(std::optional<std::string> name, bool button = true) {
        auto item = std::make_shared<FakeStatusItem>(std::move(name), button);
        items_.push_back(item);
        return item;
    }
    // Builds a fresh vector of base-interface pointers to the same shared items; the items
    // themselves are not duplicated.
    std::vector<std::shared_ptr<desktop::StatusItem>> items() const override { return {items_.begin(), items_.end()}; }

private:
    std::vector<std::shared_ptr<FakeStatusItem>> items_;
};

}  // namespace velunor::testing
