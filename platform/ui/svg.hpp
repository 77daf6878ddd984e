#pragma once
// A vector image's own size, and its raster at a pixel size; each document is parsed once.

#include <QImage>
#include <QSize>

#include <memory>

#include "platform/ui/element.hpp"
#include "platform/ui/geometry.hpp"

namespace corvane::ui::detail {

Size svg_size(const std::shared_ptr<const SvgImage>& svg);
QImage svg_raster(const std::shared_ptr<const SvgImage>& svg, QSize pixels);

}  // namespace corvane::ui::detail
