/*
 * Decides which connections get a slot, under a limit per address and one for the total. At a
 * limit, Admit gives up one connection that FirstIdle picks, or admits nobody when it finds none.
 * Slots and ByAddress change together, so each count equals the slots its address holds.
 */
#include "daemon/ConnectionSlots.h"

namespace zv {

// Nothing received, or the reply already sent, goes before part of a head: a
// scraper's head usually arrives whole, a stalled one is most likely no scraper.
std::optional<uint64_t> TConnectionSlots::FirstIdle(
    const std::function<bool(const TSlot&)>& within,
    const std::function<bool(uint64_t)>& hasUnread) const {
  std::optional<uint64_t> reading;
  for (const auto& [number, slot] : Slots) {
    if (!within(slot) || slot.Stage == TStage::Answering) continue;
    const bool started =
        slot.Stage == TStage::Reading || (slot.Stage == TStage::Waiting && hasUnread(number));
    if (!started) return number;
    // Only the second choice: the loop goes on, as a later slot may have nothing started.
    if (!reading) reading = number;
  }
  return reading;
}

TConnectionSlots::TAdmission TConnectionSlots::Admit(
    const std::string& address, const std::function<bool(uint64_t)>& hasUnread) {
  TAdmission admission;
  const auto held = ByAddress.find(address);
  // Tested first, so an address at its own limit displaces only its own connections.
  if (held != ByAddress.end() && held->second >= Limits.PerAddress) {
    admission.Reason = TReason::Address;
    admission.Evicted =
        FirstIdle([&address](const TSlot& slot) { return slot.Address == address; }, hasUnread);
  } else if (Slots.size() >= Limits.MaxConnections) {
    admission.Reason = TReason::Slots;
    admission.Evicted = FirstIdle([](const TSlot&) { return true; }, hasUnread);
  } else {
    admission.Admitted = NextNumber++;
  }
  if (admission.Evicted) {
    // Removed before the new slot is counted: with PerAddress 2 the count goes 2, 1, 2.
    Remove(*admission.Evicted);
    admission.Admitted = NextNumber++;
  }
  if (admission.Admitted) {
    Slots.emplace(*admission.Admitted, TSlot{.Address = address});
    ++ByAddress[address];
  }
  return admission;
}

void TConnectionSlots::SetStage(uint64_t number, TStage stage) {
  const auto slot = Slots.find(number);
  if (slot != Slots.end()) slot->second.Stage = stage;
}

void TConnectionSlots::Release(uint64_t number) { Remove(number); }

void TConnectionSlots::Remove(uint64_t number) {
  const auto slot = Slots.find(number);
  // Numbers are not reused, so releasing an evicted connection later finds nothing and lowers no
  // count twice.
  if (slot == Slots.end()) return;
  const auto held = ByAddress.find(slot->second.Address);
  if (--held->second == 0) ByAddress.erase(held);
  Slots.erase(slot);
}

}  // namespace zv
