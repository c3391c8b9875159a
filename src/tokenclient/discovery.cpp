/*
 * Finds the token to work with: the module is asked for its information and its token-holding
 * slots, each slot is described, and the descriptions are narrowed to the one a label selects.
 * discoverToken runs that chain through discoverSlots and chooseToken; candidateTokens and
 * chooseToken read only descriptions already taken, so a choice costs no module call. Module calls
 * go through callInTime, whose result has two layers: its own failure is passed on as it is, while
 * a return value other than CKR_OK gets a text naming the step. Either one normally ends discovery
 * without a partial list.
 */
#include "tokenclient/discovery.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "tokenclient/return_values.hpp"
#include "tokenclient/text.hpp"

namespace varlow {
namespace {

// The slots with a token, asked for with the count first. A token may arrive between the count
// and the fetch; ask again a few times then.
Result<std::vector<CK_SLOT_ID>> tokenSlots(const ModuleFunctions& fn, const Deadline& deadline) {
  std::vector<CK_SLOT_ID> slots;
  // At most four rounds: CKR_BUFFER_TOO_SMALL in rounds 0 to 2 starts again with a fresh count,
  // and in round 3 it falls through to the error below.
  for (int round = 0;; ++round) {
    CK_ULONG count = 0;
    auto rv = ModuleFunctions::callInTime(deadline, fn.getSlotList, CK_TRUE,
                                          static_cast<CK_SLOT_ID_PTR>(nullptr), &count);
    if (!rv) return fail(rv.error());
    if (*rv != CKR_OK) return fail(wrap("pkcs11: list token slots", rvError(*rv)));
    slots.assign(count, 0);
    if (count == 0) return slots;
    // `count` goes in as the capacity of `slots` and comes back as the number of IDs the module
    // has.
    rv = ModuleFunctions::callInTime(deadline, fn.getSlotList, CK_TRUE, slots.data(), &count);
    if (!rv) return fail(rv.error());
    if (*rv == CKR_BUFFER_TOO_SMALL && round < 3) continue;
    if (*rv != CKR_OK) return fail(wrap("pkcs11: list token slots", rvError(*rv)));
    // A token may also leave between the two calls: with 3 counted and 2 fetched, the third entry
    // is still the 0 from assign and would pass for slot ID 0. The minimum keeps a larger returned
    // count from growing the list with such zeros.
    slots.resize(std::min<std::size_t>(count, slots.size()));
    return slots;
  }
}

// The slot's and its token's information and the mechanisms with theirs.
Result<TokenSlot> describeSlot(const ModuleFunctions& fn, CK_SLOT_ID id, const Deadline& deadline) {
  TokenSlot token;
  token.id = id;
  const std::string number = std::to_string(id);
  auto rv = ModuleFunctions::callInTime(deadline, fn.getSlotInfo, id, &token.slotInfo);
  if (!rv) return fail(rv.error());
  if (*rv != CKR_OK) return fail(wrap("pkcs11: slot " + number + " info", rvError(*rv)));
  rv = ModuleFunctions::callInTime(deadline, fn.getTokenInfo, id, &token.tokenInfo);
  if (!rv) return fail(rv.error());
  if (*rv != CKR_OK) return fail(wrap("pkcs11: token " + number + " info", rvError(*rv)));

  std::vector<CK_MECHANISM_TYPE> mechanisms;
  for (int round = 0;; ++round) {
    CK_ULONG count = 0;
    rv = ModuleFunctions::callInTime(deadline, fn.getMechanismList, id,
                                     static_cast<CK_MECHANISM_TYPE_PTR>(nullptr), &count);
    if (!rv) return fail(rv.error());
    if (*rv == CKR_OK && count > 0) {
      mechanisms.assign(count, 0);
      rv =
          ModuleFunctions::callInTime(deadline, fn.getMechanismList, id, mechanisms.data(), &count);
      if (!rv) return fail(rv.error());
      if (*rv == CKR_BUFFER_TOO_SMALL && round < 3) continue;
      mechanisms.resize(std::min<std::size_t>(count, mechanisms.size()));
    }
    break;
  }
  // `rv` holds whichever call came last, the count or the fetch, so this one check covers both,
  // including a fourth CKR_BUFFER_TOO_SMALL.
  if (*rv != CKR_OK) return fail(wrap("pkcs11: slot " + number + " mechanisms", rvError(*rv)));
  for (CK_MECHANISM_TYPE type : mechanisms) {
    CK_MECHANISM_INFO mechanism{};
    auto info = ModuleFunctions::callInTime(deadline, fn.getMechanismInfo, id, type, &mechanism);
    if (!info) return fail(info.error());
    // A mechanism whose information the module will not give counts as able to do nothing.
    if (*info != CKR_OK) mechanism = {};
    token.mechanisms.emplace_back(type, mechanism);
  }
  return token;
}

}  // namespace

std::string TokenSlot::label() const {
  // The label is a fixed-width field padded with blanks and has no terminating null, so its size
  // has to be passed along.
  return trimPadding(tokenInfo.label, sizeof tokenInfo.label);
}

Result<std::vector<TokenSlot>> discoverSlots(const Module& module, const Deadline& deadline,
                                             CK_INFO* info) {
  const ModuleFunctions& fn = module.functions();
  CK_INFO module_info{};
  auto rv = ModuleFunctions::callInTime(deadline, fn.getInfo, &module_info);
  if (!rv) return fail(rv.error());
  if (*rv != CKR_OK) return fail(wrap("pkcs11: get module info", rvError(*rv)));
  // Written as soon as C_GetInfo succeeds, so the caller has it even when listing or describing
  // the slots fails afterwards.
  if (info != nullptr) *info = module_info;

  auto slots = tokenSlots(fn, deadline);
  if (!slots) return fail(slots.error());
  std::vector<TokenSlot> tokens;
  for (CK_SLOT_ID id : *slots) {
    auto token = describeSlot(fn, id, deadline);
    // One slot that cannot be described fails the whole discovery, even if another slot holds the
    // wanted token.
    if (!token) return fail(token.error());
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

bool TokenSlot::initialized() const { return (tokenInfo.flags & CKF_TOKEN_INITIALIZED) != 0; }

// Compares the raw fields with their padding. The slot ID is left out, so a token that turns up in
// another slot still matches.
bool TokenSlot::sameToken(const TokenSlot& other) const {
  const CK_TOKEN_INFO& a = tokenInfo;
  const CK_TOKEN_INFO& b = other.tokenInfo;
  return std::equal(std::begin(a.label), std::end(a.label), std::begin(b.label)) &&
         std::equal(std::begin(a.manufacturerID), std::end(a.manufacturerID),
                    std::begin(b.manufacturerID)) &&
         std::equal(std::begin(a.model), std::end(a.model), std::begin(b.model)) &&
         std::equal(std::begin(a.serialNumber), std::end(a.serialNumber),
                    std::begin(b.serialNumber));
}

Error severalTokens(std::size_t count) {
  return Error{
      "pkcs11: selector matches " + std::to_string(count) + " tokens; add slot ID or serial number",
      {},
      ErrorCode::kTokensSeveral};
}

Result<std::vector<TokenSlot>> candidateTokens(const std::vector<TokenSlot>& tokens,
                                               const std::string& label) {
  if (tokens.empty()) {
    return fail("pkcs11: module has no token-present slots", ErrorCode::kTokenAbsent);
  }
  std::vector<TokenSlot> matching;
  bool any_initialized = false;
  for (const TokenSlot& token : tokens) {
    // A token that was never initialised has no user PIN to log in with and no objects: modules
    // such as SoftHSM2 always show one beside the real tokens, and it is nobody's choice.
    if (!token.initialized()) continue;
    any_initialized = true;
    // The match is exact and case-sensitive, on the label without its padding.
    if (label.empty() || token.label() == label) matching.push_back(token);
  }
  if (!any_initialized) {
    return fail("pkcs11: no token-present slot holds an initialized token",
                ErrorCode::kTokenAbsent);
  }
  // Only a non-empty label gets here: an empty one selects every initialised token, and at least
  // one was seen.
  if (matching.empty()) {
    return fail("pkcs11: no token-present slot has label " + quotedEscaped(label),
                ErrorCode::kTokenAbsent);
  }
  return matching;
}

Result<TokenSlot> chooseToken(const std::vector<TokenSlot>& tokens, const std::string& label) {
  auto candidates = candidateTokens(tokens, label);
  if (!candidates) return fail(candidates.error());
  if (candidates->size() > 1) return fail(severalTokens(candidates->size()));
  // front() is valid because candidateTokens never succeeds with an empty list.
  return std::move(candidates->front());
}

Error withoutTokenCode(const Module& module, Error error, const Deadline& deadline) {
  if (error.code != ErrorCode::kTokenAbsent) return error;
  // Every slot, with a token or not: none at all means no reader (or the smart-card service
  // stopped), which the user fixes elsewhere than by inserting the card.
  CK_ULONG count = 0;
  auto rv = ModuleFunctions::callInTime(deadline, module.functions().getSlotList, CK_FALSE,
                                        static_cast<CK_SLOT_ID_PTR>(nullptr), &count);
  // `count` starts at 0, so without the two checks on `rv` a failed or late call would look like a
  // module with no slots. In those cases the error keeps its code; the text stays the same either
  // way.
  if (rv && *rv == CKR_OK && count == 0) error.code = ErrorCode::kReaderAbsent;
  return error;
}

Result<TokenSlot> discoverToken(const Module& module, const std::string& label,
                                const Deadline& deadline) {
  auto tokens = discoverSlots(module, deadline);
  if (!tokens) return fail(tokens.error());
  auto chosen = chooseToken(*tokens, label);
  // Only a failed choice is looked at again; errors of discoverSlots have already returned above
  // with their own code.
  if (!chosen) return fail(withoutTokenCode(module, std::move(chosen.error()), deadline));
  return chosen;
}

}  // namespace varlow
