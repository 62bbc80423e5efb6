#pragma once

#include <QEvent>
#include <QString>

#include <cstdint>
#include <string>

namespace vantrel {

// The numbers the window's messages have always had: the platform's first
// user message number plus 1000 to 1003. They lie inside Qt's user event range.
inline constexpr int kWmUser = 0x0400;

inline constexpr auto WM_START_UPGRADE = static_cast<QEvent::Type>(kWmUser + 1000);
inline constexpr auto WM_LOG_LINE = static_cast<QEvent::Type>(kWmUser + 1001);
inline constexpr auto WM_PROGRESS_RANGE = static_cast<QEvent::Type>(kWmUser + 1002);
inline constexpr auto WM_PROGRESS_POS = static_cast<QEvent::Type>(kWmUser + 1003);
// The device-version hand-over from the MIDI input thread.
inline constexpr auto WM_DEVICE_VERSION = static_cast<QEvent::Type>(kWmUser + 1004);

// A start request for the worker; `api` is the MIDI API the run is to use.
class StartUpgradeEvent final : public QEvent {
public:
    explicit StartUpgradeEvent(std::string api) : QEvent(WM_START_UPGRADE), api(std::move(api)) {}
    const std::string api;
};

// A text for the window: its own copy, made when it was posted.
class TextEvent final : public QEvent {
public:
    TextEvent(QEvent::Type type, QString text) : QEvent(type), text(std::move(text)) {}
    const QString text;
};

class ValueEvent final : public QEvent {
public:
    ValueEvent(QEvent::Type type, std::uint32_t value) : QEvent(type), value(value) {}
    const std::uint32_t value;
};

}  // namespace vantrel
