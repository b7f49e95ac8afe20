// The manifest's parser, on whatever bytes a branch might be handed as a
// manifest's text. A text that reads is canonical: written back, it is the very
// same bytes, so that a signature over it means one value.

#include <string>

#include "FuzzCheck.h"
#include "mirror/ManifestText.h"

using namespace zv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::InputText(data, size);
  TManifest manifest;
  try {
    manifest = ParseManifest(text);
  } catch (const TManifestError&) {
    return 0;
  }
  fuzz::Check(WriteManifest(manifest) == text, "a manifest read is written back to its bytes");
  return 0;
}
