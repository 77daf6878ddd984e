#pragma once
// The stable id of a screen (see DisplayInfo::id): a digest of its manufacturer, model, serial
// number and name, written like a UUID, so a window returns to the same display across runs.

#include <string>

class QScreen;

namespace corvane::ui::detail {

std::string display_key(const QScreen* screen);

}  // namespace corvane::ui::detail
