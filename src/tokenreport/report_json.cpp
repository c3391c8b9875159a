/*
 * Writes the report as one JSON object, built front to back in a single string. formatJson opens
 * the object and hands the same JsonOut to one function per part; each adds its members and closes
 * the brackets it opened, so the next one continues at the top level. JsonOut places the commas,
 * and the functions decide what is null, empty or absent. Steps that were not reached still show
 * up, mostly as false flags, nulls and empty arrays, so that a reader can tell "none found" from
 * "not looked at".
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json_writer.hpp"
#include "tokenreport/report.hpp"

// The JSON form of the report: one document, one writer per member.

namespace varlow::tokenreport {
namespace {

// Escaped as JSON requires and no more; every byte that does not begin well-formed UTF-8
// becomes U+FFFD, so the document is valid whatever the token holds.
void appendString(std::string& out, std::string_view text) {
  appendJsonString(out, text, JsonEscaping::kMinimal);
}

// A small streaming writer: calls must come in document order, and nothing checks that they form
// valid JSON. Inside an object each key needs exactly one value after it, and each begin needs its
// end. begin('{').key("a").number(1).key("b").begin('[').number(1).number(2).end(']').end('}')
// gives {"a":1,"b":[1,2]}.
class JsonOut {
 public:
  JsonOut& begin(char bracket) {
    // Must come before the push: the comma belongs to the enclosing level, while the new flag is
    // for the elements inside the bracket.
    separate();
    out_ += bracket;
    first_.push_back(true);
    return *this;
  }
  JsonOut& end(char bracket) {
    out_ += bracket;
    // Returns to the enclosing level, whose flag was already cleared by begin, so a following
    // element gets its comma. The caller must pass the bracket that matches.
    first_.pop_back();
    return *this;
  }
  JsonOut& key(std::string_view name) {
    separate();
    appendString(out_, name);
    out_ += ':';
    // Tells the next separate() that a value follows its colon and takes no comma.
    after_key_ = true;
    return *this;
  }
  JsonOut& str(std::string_view value) {
    separate();
    appendString(out_, value);
    return *this;
  }
  // This overload and the next keep calls unambiguous: a std::string or a literal converts equally
  // well to a string_view and to an optional string.
  JsonOut& str(const std::string& value) { return str(std::string_view(value)); }
  JsonOut& str(const char* value) { return str(std::string_view(value)); }
  // An unset optional becomes null, while a set but empty string stays "".
  JsonOut& str(const std::optional<std::string>& value) {
    if (!value) return null();
    return str(std::string_view(*value));
  }
  JsonOut& boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
  }
  // Takes unsigned values; callers holding an int cast it and must not pass a negative one.
  JsonOut& number(unsigned long long value) {
    separate();
    out_ += std::to_string(value);
    return *this;
  }
  JsonOut& null() {
    separate();
    out_ += "null";
    return *this;
  }
  // Moves the text out, so the writer is finished after this call.
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    // A value right after its key: the comma, if one was due, was written before the key.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  std::string out_;
  // One flag per open bracket, true until its first element is written. It is empty outside the
  // outermost bracket, where no comma is ever due.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// "ok", the first stage and text that would stop the bridge, and every problem.
void writeOutcome(JsonOut& j, const Report& r) {
  j.key("ok").boolean(r.ok());
  std::string stage = r.stage();
  j.key("stage").str(stage);
  std::optional<std::string> error;
  // Takes the first problem that has a stage, to go with "stage". Problems without one are passed
  // over: with just such problems "ok" is false while "error" is null, and their text is found
  // under "problems".
  for (const Problem& p : r.problems) {
    if (!p.stage.empty()) {
      error = p.text;
      break;
    }
  }
  j.key("error").str(error);
  j.key("problems").begin('[');
  for (const Problem& p : r.problems) {
    j.begin('{').key("stage").str(p.stage).key("text").str(p.text).end('}');
  }
  j.end(']');
}

// "module": its path, presence and what it says of itself.
void writeModule(JsonOut& j, const Report& r) {
  j.key("module").begin('{');
  j.key("path").str(r.modulePath).key("path_source").str(r.modulePathSource);
  j.key("exists").boolean(r.moduleExists);
  j.key("error").str(r.moduleError);
  // Without module facts these members are absent rather than null, so a reader must test for
  // them.
  if (r.module) {
    j.key("canonical_path").str(r.module->canonicalPath);
    j.key("manufacturer").str(r.module->manufacturer);
    j.key("description").str(r.module->description);
    j.key("library_version").str(r.module->libraryVersion);
    j.key("cryptoki_version").str(r.module->cryptokiVersion);
    j.key("interface_version").str(r.module->interfaceVersion);
  }
  j.end('}');
}

// "slots", "empty_slots" and "one_token".
void writeSlots(JsonOut& j, const Report& r) {
  j.key("slots").begin('[');
  for (const SlotFacts& s : r.slots) {
    j.begin('{');
    j.key("slot_id").number(s.slotId).key("description").str(s.slotDescription);
    j.key("label").str(s.label).key("manufacturer").str(s.manufacturer);
    j.key("model").str(s.model).key("serial").str(s.serial);
    j.key("token_initialized").boolean(s.tokenInitialized);
    j.key("user_pin_initialized").boolean(s.userPinInitialized);
    j.key("user_pin_count_low").boolean(s.userPinCountLow);
    j.key("user_pin_final_try").boolean(s.userPinFinalTry);
    j.key("user_pin_locked").boolean(s.userPinLocked);
    j.key("user_pin_to_be_changed").boolean(s.userPinToBeChanged);
    j.end('}');
  }
  j.end(']');
  j.key("empty_slots").begin('[');
  for (const SlotFacts& s : r.emptySlots) {
    j.begin('{').key("slot_id").number(s.slotId).key("description").str(s.slotDescription);
    j.end('}');
  }
  j.end(']');
  j.key("one_token").begin('{');
  j.key("checked").boolean(r.tokenRuleChecked);
  // False as well when the rule was never checked; "checked" tells that apart from a refusal.
  j.key("ok").boolean(r.tokenRuleChecked && !r.tokenRuleError);
  j.key("error").str(r.tokenRuleError);
  j.key("picked_by_certificate").boolean(r.tokenPickedByCertificate);
  j.key("chosen_slot");
  // Null rather than 0 for no choice, because 0 is a valid slot number.
  if (r.chosenSlot) {
    j.number(*r.chosenSlot);
  } else {
    j.null();
  }
  j.end('}');
}

// "login".
void writeLogin(JsonOut& j, const Report& r) {
  j.key("login").begin('{').key("state").str(r.login).key("note").str(r.loginNote).end('}');
}

// "certificates", each with its eligibility.
void writeCertificates(JsonOut& j, const Report& r) {
  j.key("certificates").begin('{');
  j.key("listed").boolean(r.certificatesListed);
  j.key("after_login").boolean(r.certificatesAfterLogin);
  j.key("error").str(r.certificatesError);
  // An empty array is written also when the certificates were not listed, so "listed" has to be
  // read along with it.
  j.key("items").begin('[');
  for (const CertificateFacts& c : r.certificates) {
    j.begin('{');
    j.key("label").str(c.label).key("id").str(c.id);
    j.key("subject").str(c.subject).key("issuer").str(c.issuer).key("serial").str(c.serial);
    j.key("not_before").str(c.notBefore).key("not_after").str(c.notAfter);
    j.key("key_type").str(c.keyType).key("key_bits").number(static_cast<unsigned>(c.keyBits));
    j.key("thumbprint").str(c.thumbprint).key("eligible").boolean(c.eligible);
    j.key("ineligible_reason").str(c.ineligibleReason);
    j.end('}');
  }
  j.end(']').end('}');
}

// "selection".
void writeSelection(JsonOut& j, const Report& r) {
  j.key("selection").begin('{');
  j.key("checked").boolean(r.selectionChecked);
  j.key("thumbprint").str(r.thumbprint);
  // "chosen" counts from 1 into the certificate items: 2 means the second item, at array index 1.
  // The report's 0 for a refusal becomes null.
  if (r.chosen != 0) {
    j.key("chosen").number(static_cast<unsigned>(r.chosen));
  } else {
    j.key("chosen").null();
  }
  j.key("error").str(r.selectionError).key("reason").str(r.selectionReason);
  j.end('}');
}

// "private_keys" and "proof".
void writeKeys(JsonOut& j, const Report& r) {
  j.key("private_keys").begin('{');
  j.key("listed").boolean(r.keysListed);
  j.key("error").str(r.keysError).key("candidates_error").str(r.candidatesError);
  j.key("items").begin('[');
  for (const KeyFacts& k : r.keys) {
    j.begin('{');
    j.key("label").str(k.label).key("id").str(k.id).key("key_type").str(k.keyType);
    j.key("modulus_bits").number(k.modulusBits);
    j.key("certificates").begin('[');
    // The same 1-based numbers as "chosen": [1,3] names the items at indexes 0 and 2.
    for (int n : k.certificates) j.number(static_cast<unsigned>(n));
    j.end(']');
    j.key("candidate").boolean(k.candidate);
    j.key("always_authenticate").boolean(k.alwaysAuthenticate);
    j.end('}');
  }
  j.end(']').end('}');

  // Written after "private_keys" has been closed, so "proof" is a member of the document itself.
  j.key("proof").begin('{').key("state").str(r.proof).key("text").str(r.proofText).end('}');
}

// "probe", null when none was made.
void writeProbe(JsonOut& j, const Report& r) {
  if (!r.probe) {
    j.key("probe").null();
    return;
  }
  const ProbeFacts& probe = *r.probe;
  j.key("probe").begin('{');
  j.key("url").str(probe.url);
  j.key("events").begin('[');
  // Event texts are stored raw and pass through two escapings here: a line feed becomes \x0a in
  // the trace's form, and JSON then doubles the backslash. The verdict text below had its event
  // parts escaped by judgeProbe, so it gets the JSON step alone.
  for (const ProbeEvent& event : probe.events) {
    j.begin('{')
        .key("event")
        .str(trace::nameText(event.name))
        .key("outcome")
        .str(trace::word(event.outcome))
        .key("text")
        .str(trace::escaped(event.text))
        .end('}');
  }
  j.end(']');
  // Status 0 means that no answer came, and is written as null.
  if (probe.status) {
    j.key("status_code").number(static_cast<unsigned>(probe.status));
  } else {
    j.key("status_code").null();
  }
  j.key("tls_version").str(probe.tlsVersion).key("error").str(probe.error);
  j.key("verdict").str(probe.verdict).key("verdict_text").str(probe.verdictText);
  j.end('}');
}

}  // namespace

// The order of the calls is the order of the members in the document.
std::string formatJson(const Report& r) {
  JsonOut j;
  j.begin('{');
  writeOutcome(j, r);
  writeModule(j, r);
  writeSlots(j, r);
  writeLogin(j, r);
  writeCertificates(j, r);
  writeSelection(j, r);
  writeKeys(j, r);
  writeProbe(j, r);
  j.end('}');
  return j.take() + "\n";
}

}  // namespace varlow::tokenreport
