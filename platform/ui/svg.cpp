// Vector images, parsed once: the first use of an SvgImage parses its
// document, and later measures and paints reuse the parsed form and the last
// raster. UI-thread only, like the layout and paint that use it.
#include "platform/ui/svg.hpp"

#include <QPainter>
#include <QSvgRenderer>

#include <memory>
#include <unordered_map>

namespace corvane::ui::detail {
namespace {

struct ParsedSvg {
  std::weak_ptr<const SvgImage> source;
  std::unique_ptr<QSvgRenderer> renderer;
  QImage raster;
};

std::unordered_map<const SvgImage*, ParsedSvg>& parsed_images() {
  static std::unordered_map<const SvgImage*, ParsedSvg> images;
  return images;
}

ParsedSvg* parsed(const std::shared_ptr<const SvgImage>& svg) {
  if (!svg) return nullptr;
  auto& images = parsed_images();
  auto it = images.find(svg.get());
  // An entry whose image is gone may share the address of a new one.
  if (it != images.end() && it->second.source.lock() == svg) return &it->second;
  static std::size_t prune_at = 64;
  if (images.size() >= prune_at) {
    std::erase_if(images, [](const auto& entry) { return entry.second.source.expired(); });
    prune_at = std::max<std::size_t>(64, images.size() * 2);
  }
  ParsedSvg entry;
  entry.source = svg;
  entry.renderer = std::make_unique<QSvgRenderer>(QByteArray::fromStdString(svg->document));
  auto [slot, inserted] = images.insert_or_assign(svg.get(), std::move(entry));
  return &slot->second;
}

}  // namespace

Size svg_size(const std::shared_ptr<const SvgImage>& svg) {
  ParsedSvg* p = parsed(svg);
  if (!p) return {};
  QSize d = p->renderer->defaultSize();
  return {static_cast<float>(d.width()), static_cast<float>(d.height())};
}

QImage svg_raster(const std::shared_ptr<const SvgImage>& svg, QSize pixels) {
  ParsedSvg* p = parsed(svg);
  if (!p || !p->renderer->isValid()) return {};
  if (p->raster.size() != pixels) {
    p->raster = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    p->raster.fill(Qt::transparent);
    QPainter painter(&p->raster);
    painter.setRenderHint(QPainter::Antialiasing);
    p->renderer->render(&painter);
  }
  return p->raster;
}

}  // namespace corvane::ui::detail
