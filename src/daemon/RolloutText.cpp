/*
 * Puts a rollout's settings and a given instant into English text. The instant comes in as `now`
 * and no clock is read here, so calls with the same values describe the same state. Shares are
 * asked of ShareAt and a client's release of GetsCandidate, for now and for coming steps alike, so
 * the text follows the rule that picks the release.
 */
#include "daemon/RolloutText.h"

#include "rollout/RolloutRule.h"
#include "settings/Directives.h"
#include "settings/IsoTime.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

std::string PercentText(uint32_t share) { return SharePercentText(share) + " %"; }

// "; next step TIME PERCENT", or "; no step left" for a schedule that has run.
std::string NextStepText(const TRolloutSettings& rollout, std::chrono::sys_seconds now) {
  // No schedule gives no text at all, which keeps a fixed share apart from a schedule that has run
  // out.
  if (rollout.Schedule.empty()) return {};
  const auto next = NextStep(rollout, now);
  if (!next) return "; no step left";
  return "; next step " + IsoTimeText(*next) + " " + PercentText(ShareAt(rollout, *next));
}

const char* ReleaseOf(bool candidate) {
  return candidate ? "the candidate" : "the current release";
}

}  // namespace

std::string RolloutSummary(const TRolloutSettings& rollout, std::chrono::sys_seconds now) {
  if (rollout.CandidatePath.empty()) {
    return "no candidate: every client gets the release folder";
  }
  std::string text = "candidate " + PrintableText(rollout.CandidatePath) + " (version " +
                     rollout.CandidateVersion + ") for " + PercentText(ShareAt(rollout, now)) +
                     " of clients";
  if (!rollout.First.empty()) text += " and always for " + AddressPrefixesText(rollout.First);
  return text + NextStepText(rollout, now);
}

std::string RolloutStepText(const TRolloutSettings& rollout, uint32_t share,
                            std::chrono::sys_seconds now) {
  return "the share of clients that get the candidate is now " + PercentText(share) +
         NextStepText(rollout, now);
}

std::vector<std::string> ClientReleaseLines(const TRolloutSettings& rollout,
                                            const TAddressBytes& client,
                                            const std::string& clientText,
                                            std::chrono::sys_seconds now) {
  std::vector<std::string> lines;
  std::string head =
      "client " + clientText + " gets " + ReleaseOf(GetsCandidate(rollout, client, now)) + " now";
  if (!rollout.CandidatePath.empty()) {
    // The prefixes come before the bucket: a client inside them has the candidate whatever the
    // share, so a threshold would mislead.
    if (PrefixesContain(rollout.First, client)) {
      const TDirective& first = DirectiveOf<&TSettings::Rollout, &TRolloutSettings::First>();
      head += " (inside " + std::string(first.Name) + ")";
    } else {
      // A client gets the candidate once the share is above its bucket.
      const uint32_t bucket = RolloutBucket(client, rollout.CandidateVersion);
      // The share must exceed the bucket, hence the 1: bucket 499 needs 500 basis points, which is
      // 5 percent.
      head += " (it gets the candidate from a share of " + PercentText(bucket + 1) + " up)";
    }
  }
  lines.push_back(std::move(head));
  if (rollout.CandidatePath.empty()) return lines;
  for (const TRolloutStep& step : rollout.Schedule) {
    // A step due exactly at `now` counts as past, since the first line already answers for that
    // instant.
    if (step.Time <= now) continue;
    lines.push_back("from " + IsoTimeText(step.Time) + " (" + PercentText(step.Share) +
                    "): " + ReleaseOf(GetsCandidate(rollout, client, step.Time)));
  }
  return lines;
}

}  // namespace zv
