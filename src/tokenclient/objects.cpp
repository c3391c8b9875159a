/*
 * Reads attributes of token objects and searches for objects in a session, with the deadline
 * checked before each module call. readAttributes asks for lengths first and then fetches the
 * values that have one, returning partial results together with the module's complaint.
 * findObjects runs a whole search from init to final and marks the session broken if the deadline
 * interrupts it. ulongValue turns fetched bytes into a number.
 */
#include "tokenclient/objects.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "tokenclient/return_values.hpp"
#include "tokenclient/text.hpp"

namespace varlow {
namespace {

constexpr CK_ULONG kBatch = 64;

// With these answers C_GetAttributeValue has still gone through the whole template and marked the
// entries it could not give, so the remaining lengths can be used. After other codes the template
// means nothing.
bool tolerated(CK_RV rv) {
  return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
         rv == CKR_BUFFER_TOO_SMALL;
}

// CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG. Without this test an attribute that is
// merely missing would look like an enormous one and fail the whole read at the size limit.
bool hasLength(CK_ULONG length) { return length != 0 && length != CK_UNAVAILABLE_INFORMATION; }

// The names of the attributes this client reads, for the one error that names them.
std::string attributeName(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS: return "CKA_CLASS";
    case CKA_LABEL: return "CKA_LABEL";
    case CKA_VALUE: return "CKA_VALUE";
    case CKA_CERTIFICATE_TYPE: return "CKA_CERTIFICATE_TYPE";
    case CKA_KEY_TYPE: return "CKA_KEY_TYPE";
    case CKA_ID: return "CKA_ID";
    case CKA_MODULUS: return "CKA_MODULUS";
    case CKA_MODULUS_BITS: return "CKA_MODULUS_BITS";
    case CKA_UNIQUE_ID: return "CKA_UNIQUE_ID";
    case CKA_ALWAYS_AUTHENTICATE: return "CKA_ALWAYS_AUTHENTICATE";
    default: return "attribute 0x" + hexNumber(type);
  }
}

}  // namespace

bool AttributeRead::anyValue() const {
  for (const auto& v : values) {
    if (v) return true;
  }
  return false;
}

// The values line up with `types` by index, and an attribute without a usable value stays empty. A
// failed Result means the deadline passed or a length was over the limit; a refusal by the module
// is reported inside the AttributeRead instead.
Result<AttributeRead> readAttributes(const Session& session, CK_OBJECT_HANDLE object,
                                     std::span<const CK_ATTRIBUTE_TYPE> types,
                                     const Deadline& deadline) {
  const ModuleFunctions& fn = session.functions();
  AttributeRead read;
  read.values.resize(types.size());
  std::vector<CK_ATTRIBUTE> lengths(types.size());
  // A null value pointer asks the module for the length alone.
  for (std::size_t i = 0; i < types.size(); ++i) lengths[i] = {types[i], nullptr, 0};
  auto first = ModuleFunctions::callInTime(deadline, fn.getAttributeValue, session.handle(), object,
                                           lengths.data(), static_cast<CK_ULONG>(lengths.size()));
  if (!first) return fail(first.error());
  if (*first != CKR_OK) read.failure = rvError(*first);
  if (!tolerated(*first)) {
    read.refused = true;
    return read;
  }

  // These three exclude the attributes without a length, so their positions differ from those in
  // `types`. If the second of three is unavailable, `wanted` is {0, 2} and the second buffer
  // belongs to values[2].
  std::vector<std::size_t> wanted;  // indexes into `types`
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<CK_ATTRIBUTE> fetch;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (!hasLength(lengths[i].ulValueLen)) continue;
    // Checked before anything of that size is allocated: a module that reports an absurd
    // length must not end the run in an allocation failure.
    if (lengths[i].ulValueLen > kMaxAttributeBytes) {
      return fail("pkcs11: " + attributeName(types[i]) + " of object 0x" + hexNumber(object) +
                  " is " + std::to_string(lengths[i].ulValueLen) + " bytes long, more than the " +
                  std::to_string(kMaxAttributeBytes) + " accepted");
    }
    wanted.push_back(i);
    buffers.emplace_back(lengths[i].ulValueLen);
  }
  if (wanted.empty()) return read;
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    fetch.push_back(
        {types[wanted[k]], buffers[k].data(), static_cast<CK_ULONG>(buffers[k].size())});
  }
  auto second =
      ModuleFunctions::callInTime(deadline, fn.getAttributeValue, session.handle(), object,
                                  fetch.data(), static_cast<CK_ULONG>(fetch.size()));
  if (!second) return fail(second.error());
  // The second answer's lengths are checked afresh, whatever its return code. If 256 bytes were
  // announced and 128 written, the value is cut to 128; a length beyond the buffer is dropped,
  // since those bytes were never received.
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    CK_ULONG length = fetch[k].ulValueLen;
    if (!hasLength(length) || length > buffers[k].size()) continue;
    buffers[k].resize(length);
    read.values[wanted[k]] = std::move(buffers[k]);
  }
  if (*second != CKR_OK) {
    // If only the second read complained, its code is reported. If both gave the same code, the
    // first report stands; if they differ, both names appear but the first code decides the
    // classification.
    if (!read.failure) {
      read.failure = rvError(*second);
    } else if (*second != *first) {
      read.failure = Error{rvName(*first) + "; second attribute read: " + rvName(*second), *first,
                           tokenCodeFor(*first)};
    }
  }
  return read;
}

Result<std::vector<CK_OBJECT_HANDLE>> findObjects(Session& session, std::span<CK_ATTRIBUTE> search,
                                                  const Deadline& deadline) {
  const ModuleFunctions& fn = session.functions();
  auto rv = ModuleFunctions::callInTime(deadline, fn.findObjectsInit, session.handle(),
                                        search.data(), static_cast<CK_ULONG>(search.size()));
  if (!rv) return fail(rv.error());
  if (*rv != CKR_OK) return fail(rvError(*rv));
  // From here the search is active in the session until C_FindObjectsFinal: a session left with
  // it active would refuse the next search, so stopping on the deadline breaks the session.
  auto abandon = [&session](Error error) {
    session.markBroken();
    return fail(std::move(error));
  };
  std::vector<CK_OBJECT_HANDLE> handles;
  CK_RV failure = CKR_OK;
  for (;;) {
    CK_OBJECT_HANDLE batch[kBatch];
    CK_ULONG count = 0;
    rv = ModuleFunctions::callInTime(deadline, fn.findObjects, session.handle(), batch, kBatch,
                                     &count);
    if (!rv) return abandon(rv.error());
    // Leaves the loop rather than the function, so that C_FindObjectsFinal still ends the search
    // and the session can be used again.
    if (*rv != CKR_OK) {
      failure = *rv;
      break;
    }
    if (count > kBatch) count = kBatch;  // a module overstating the count must not run us past
    handles.insert(handles.end(), batch, batch + count);
    // A short batch marks the end. 150 objects arrive as 64, 64 and 22; exactly 128 need a third
    // call that returns none.
    if (count < kBatch) break;
  }
  rv = ModuleFunctions::callInTime(deadline, fn.findObjectsFinal, session.handle());
  if (!rv) return abandon(rv.error());
  // The earlier failure wins; an error from the final call counts only if the search itself went
  // well, and then the collected handles are discarded.
  if (failure == CKR_OK) failure = *rv;
  if (failure != CKR_OK) return fail(rvError(failure));
  return handles;
}

std::optional<CK_ULONG> ulongValue(const std::optional<std::vector<std::uint8_t>>& value) {
  // The size must match this platform's CK_ULONG exactly: where that is 8 bytes, a 4-byte value
  // gives nullopt rather than a half-filled number.
  if (!value || value->size() != sizeof(CK_ULONG)) return std::nullopt;
  CK_ULONG out;
  std::memcpy(&out, value->data(), sizeof out);
  return out;
}

}  // namespace varlow
