/*
 * Supplies a reader that answers every bundle with no facts, created on the first request and
 * shared by all callers.
 */
#include "platform/desktop/code_signature.hpp"

namespace corvane::desktop {
namespace {

class UnsignedReader final : public SignatureReader {
 public:
  std::optional<SignatureFacts> read(const std::filesystem::path&) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<SignatureReader> system_signature_reader() {
  static const std::shared_ptr<SignatureReader> reader = std::make_shared<UnsignedReader>();
  return reader;
}

}  // namespace corvane::desktop
