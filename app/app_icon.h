#pragma once

#include <QIcon>

namespace vantrel {

// The application icon, drawn at 16, 32 and 48 pixels.
QIcon appIcon();

}  // namespace vantrel
