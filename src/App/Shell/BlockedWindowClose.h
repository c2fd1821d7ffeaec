#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>

namespace qh {

// A sheet blocks its window, and the toolkit then drops the window manager's request to close
// that window: its close button would do nothing. On X11 this filter takes such a request for
// `window` while a sheet is open and runs `close` instead; any other request takes its usual way.
class BlockedWindowClose final : public QAbstractNativeEventFilter {
  public:
    BlockedWindowClose(QWidget* window, std::function<void()> close);
    ~BlockedWindowClose() override;

    // False on platforms other than X11, where it does nothing.
    bool isActive() const { return deleteWindow_ != 0; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  private:
    QPointer<QWidget> window_;
    std::function<void()> close_;
    uint32_t protocols_ = 0;
    uint32_t deleteWindow_ = 0;
};

}  // namespace qh
