// Every directive of the settings table, on any bytes the settings file or a
// command line may hold, read as the file's reader and zvud's command line read
// it: a value is taken or refused with std::invalid_argument naming the key, and
// what is shown of a value taken reads back as the same value.

#include <stdexcept>
#include <string>

#include "FuzzCheck.h"
#include "settings/Directives.h"

using namespace zv;

namespace {

void CheckSlot(const TValueSlot& slot, std::string_view text) {
  TSettings settings = DefaultSettings();
  try {
    slot.Store(text, settings);
  } catch (const std::invalid_argument&) {
    return;
  }
  const std::string shown = slot.Show(settings);
  TSettings again = DefaultSettings();
  slot.Store(shown, again);
  fuzz::Check(slot.Show(again) == shown, "a value taken reads back as itself");
}

void CheckRefusalNamesTheKey(const TDirective& directive, std::string_view text) {
  TSettings settings = DefaultSettings();
  try {
    TakeText(directive, text, settings);
  } catch (const std::invalid_argument& error) {
    fuzz::Check(std::string_view(error.what()).starts_with(std::string(directive.Name) + ": "),
                "a refusal begins with the key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::InputText(data, size);
  for (const TDirective& directive : Directives()) {
    CheckSlot(directive.Value, text);
    if (directive.AsStored.Store) CheckSlot(directive.AsStored, text);
    CheckRefusalNamesTheKey(directive, text);
  }
  return 0;
}
