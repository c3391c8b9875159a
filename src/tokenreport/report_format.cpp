/*
 * Renders a finished Report in two forms, sections of aligned text for a terminal and a single
 * line of JSON. formatText goes section by section and leaves out those whose flags say the step
 * was not reached. formatJson keeps the same top-level members whatever happened, and lets flags
 * and nulls tell what is missing. Both append to one string through a small writer class, so the
 * order of the calls is the order of the output. The writers keep no link to the Report, and
 * take() moves the text out, so it has to be the last call.
 */
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json_writer.hpp"
#include "tokenreport/report.hpp"

namespace varlow::tokenreport {
namespace {

// ---------------------------------------------------------------------------------------------
// Terminal form
// ---------------------------------------------------------------------------------------------

// Wide enough for the longest key, "stage certificates".
constexpr std::size_t kKeyWidth = 20;

// Token texts may hold anything; control characters would move the cursor of the terminal.
std::string printable(std::string_view text) {
  // Works byte by byte and puts out one byte for each byte read, so the result is as long as the
  // input. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole; a tab or newline
  // becomes a question mark.
  std::string out;
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character in the test below, hence the cast.
    unsigned char b = static_cast<unsigned char>(c);
    out += b < 0x20 || b == 0x7f ? '?' : c;
  }
  return out;
}

// Gathers the text in one buffer. Keys are padded to a shared width, so the lines of different
// sections align with one another, while a table sets its own widths.
class TextOut {
 public:
  void heading(std::string_view title) {
    // The blank line goes before a heading rather than after a section, so the text neither starts
    // nor ends with one.
    if (!out_.empty()) out_ += '\n';
    out_ += title;
    out_ += '\n';
  }
  // "  key    value", or "! key    value" for a problem.
  void line(std::string_view key, std::string_view value, bool problem = false) {
    out_ += problem ? "! " : "  ";
    out_ += key;
    // Pads the key to 20, so "path" gets 16 blanks and its value starts in column 22 counting from
    // 0, after the two-character mark. A key of 20 or more still gets one blank; without that case
    // the unsigned subtraction would wrap to a huge count.
    out_.append(key.size() < kKeyWidth ? kKeyWidth - key.size() : 1, ' ');
    out_ += printable(value);
    out_ += '\n';
  }
  // Columns as wide as their widest cell, two blanks apart.
  void table(const std::vector<std::vector<std::string>>& rows) {
    // The first pass finds the widths and the second writes. The rows may differ in length, since
    // the list of widths grows to the longest row.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
      widths.resize(std::max(widths.size(), row.size()));
      for (std::size_t i = 0; i < row.size(); ++i) {
        widths[i] = std::max(widths[i], printable(row[i]).size());
      }
    }
    for (const auto& row : rows) {
      std::string text = "  ";
      for (std::size_t i = 0; i < row.size(); ++i) {
        text += printable(row[i]);
        // The subtraction cannot wrap, because the first pass made the width at least as large as
        // this cell. In a column headed SLOT the cell "7" gets 4 - 1 + 2 = 5 blanks. The last cell
        // of a row is not padded.
        if (i + 1 < row.size()) text.append(widths[i] - printable(row[i]).size() + 2, ' ');
      }
      out_ += text;
      out_ += '\n';
    }
  }
  // Leaves the buffer in a moved-from state, so nothing should be written or taken afterwards.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// Joins the flags that are set with commas, in a fixed order. One of the first two calls applies
// whatever the flag is, so the result is not empty. An initialised PIN with a low count gives
// "initialised, count low".
std::string pinState(const SlotFacts& slot) {
  std::string state;
  auto add = [&](bool flag, std::string_view name) {
    if (!flag) return;
    if (!state.empty()) state += ", ";
    state += name;
  };
  add(slot.userPinInitialized, "initialised");
  add(!slot.userPinInitialized, "NOT initialised");
  add(slot.userPinCountLow, "count low");
  add(slot.userPinFinalTry, "FINAL TRY");
  add(slot.userPinLocked, "LOCKED");
  add(slot.userPinToBeChanged, "to be changed");
  return state;
}

// The numbers are the ones the certificate section prints, counted from 1: {2} gives "#2" and {2,
// 5} gives "#2, #5".
std::string certificateList(const std::vector<int>& numbers) {
  if (numbers.empty()) return "none";
  std::string text;
  for (int n : numbers) text += (text.empty() ? "#" : ", #") + std::to_string(n);
  return text;
}

}  // namespace

// The probe's events as the trace writes them, one line each, then its verdict.
void formatProbe(TextOut& out, const ProbeFacts& probe) {
  out.heading("Probe: " + probe.url);
  for (const ProbeEvent& event : probe.events) out.line(event.name, event.text);
  // A status of 0 stands for no answer and prints no line; the JSON form writes null for it.
  if (probe.status) out.line("answer", "status " + std::to_string(probe.status));
  if (probe.error) out.line("error", *probe.error, true);
  // Two verdicts count as good, and one of them is that the server was not asked. Any other value,
  // a newly added one included, is marked as a problem until it is named here.
  const bool fine = probe.verdict == "answered" || probe.verdict == "not_asked";
  out.line("probe verdict", probe.verdictText, !fine);
}

// Builds the text from top to bottom. The flags in the Report decide which sections appear; the
// module and the verdict are there in every case.
std::string formatText(const Report& r) {
  TextOut out;
  out.heading("Module");
  out.line("path", r.modulePath + " (from " + r.modulePathSource + ")");
  out.line("file", r.moduleExists ? "present" : "absent", !r.moduleExists);
  if (r.moduleError) out.line("loading", *r.moduleError, true);
  // The details of the module depend on this optional alone and not on moduleError, so a report
  // that holds both prints both.
  if (r.module) {
    out.line("loaded as", r.module->canonicalPath);
    out.line("manufacturer", r.module->manufacturer);
    out.line("description", r.module->description);
    out.line("library version", r.module->libraryVersion);
    out.line("cryptoki version",
             r.module->cryptokiVersion + " (interface " + r.module->interfaceVersion + ")");
  }

  if (r.tokenRuleChecked) {
    out.heading("Token-present slots: " + std::to_string(r.slots.size()));
    // Without this test a report with no tokens would show a table made of its header row alone.
    if (!r.slots.empty()) {
      std::vector<std::vector<std::string>> rows = {
          {"SLOT", "LABEL", "MANUFACTURER", "MODEL", "SERIAL", "USER PIN"}};
      for (const SlotFacts& s : r.slots) {
        rows.push_back(
            {std::to_string(s.slotId), s.label, s.manufacturer, s.model, s.serial, pinState(s)});
      }
      out.table(rows);
    }
    for (const SlotFacts& s : r.emptySlots) {
      out.line("no token in slot", std::to_string(s.slotId) + " (" + s.slotDescription + ")");
    }
    // The same optional gives both the text and the mark: the line reads "yes" when it is empty,
    // and otherwise the error with a "!" before it.
    out.line("one token", r.tokenRuleError ? *r.tokenRuleError : "yes",
             r.tokenRuleError.has_value());
    // Repeats the two serious PIN states as marked lines, since a table row cannot carry the mark.
    // Locked wins when both flags are set, so a slot gets at most one such line.
    for (const SlotFacts& s : r.slots) {
      if (s.userPinLocked || s.userPinFinalTry) {
        out.line("user PIN",
                 "slot " + std::to_string(s.slotId) + ": " +
                     (s.userPinLocked ? "locked" : "on its final try"),
                 true);
      }
    }
  }

  // A failed one-token rule hides the login section altogether, even if the report holds a login
  // state.
  if (r.tokenRuleChecked && !r.tokenRuleError) {
    out.heading("Login");
    std::string login = r.login;
    if (r.login == "not requested") login += " (no --pin-stdin): nothing was presented";
    if (r.login == "done") login += ": one C_Login";
    // Both states put a "!" on the login line and on its note. "not requested" is not a problem,
    // as running without a PIN is an allowed use.
    bool bad = r.login == "failed" || r.login == "skipped";
    out.line("login", login, bad);
    // The empty key is padded to the full 20 blanks, so the note stands right under the login
    // value.
    if (r.loginNote) out.line("", *r.loginNote, bad);
  }

  if (r.certificatesListed) {
    // The first test that holds decides. Certificates read after a login are named so first; a
    // failed login is then told apart from a run that did not log in.
    std::string seen = r.certificatesAfterLogin ? "after login"
                       : r.login == "failed"    ? "(the login failed)"
                                                : "readable without login";
    out.heading("Certificates " + seen + ": " + std::to_string(r.certificates.size()));
    // The number shown is the index plus 1, and the choice and the key table refer to certificates
    // by that number. The order of the list must therefore stay as it is in the report.
    for (std::size_t i = 0; i < r.certificates.size(); ++i) {
      const CertificateFacts& c = r.certificates[i];
      out.line("#" + std::to_string(i + 1), "label " + (c.label.empty() ? "(none)" : c.label));
      // The two leading blanks belong to the key and count towards its width. They indent the
      // detail under its "#" line while the values stay in the same column.
      out.line("  subject", c.subject);
      out.line("  issuer", c.issuer);
      out.line("  serial", c.serial);
      out.line("  valid", c.notBefore + " to " + c.notAfter);
      out.line("  key", c.keyType + " " + std::to_string(c.keyBits) + " bits");
      out.line("  CKA_ID", c.id.empty() ? "(none)" : c.id);
      out.line("  thumbprint", c.thumbprint);
      out.line("  eligible", c.eligible ? "yes" : "no: " + c.ineligibleReason);
    }
    if (r.certificatesError) {
      // Problems with single objects do not stop the bridge when another certificate was read.
      out.line("enumeration", *r.certificatesError, r.certificates.empty());
    }
  }

  if (r.selectionChecked) {
    out.heading("Selection for thumbprint " +
                (r.thumbprint.empty() ? "(none given)" : r.thumbprint));
    // 0 means that no certificate was chosen. A choice hides any selectionError, and with neither
    // of them the reason below stands alone.
    if (r.chosen != 0) {
      out.line("chosen", "#" + std::to_string(r.chosen));
    } else if (r.selectionError) {
      out.line("refused", *r.selectionError, true);
    }
    out.line("why", r.selectionReason);
  }

  if (r.keysListed) {
    out.heading("Private keys: " + std::to_string(r.keys.size()));
    if (r.keysError) out.line("search", *r.keysError, true);
    if (!r.keys.empty()) {
      std::vector<std::vector<std::string>> rows = {
          {"LABEL", "CKA_ID", "TYPE", "BITS", "CERTIFICATE", "PROOF CANDIDATE"}};
      for (const KeyFacts& k : r.keys) {
        // Label and id get a visible "(none)" and the type a "?", so an empty cell cannot be taken
        // for a shifted column.
        rows.push_back({k.label.empty() ? "(none)" : k.label, k.id.empty() ? "(none)" : k.id,
                        k.keyType.empty() ? "?" : k.keyType, std::to_string(k.modulusBits),
                        certificateList(k.certificates), yesNo(k.candidate)});
      }
      out.table(rows);
    }
    if (r.candidatesError) out.line("candidates", *r.candidatesError, true);
    // Starts from the bare state and adds to it, so a proof that ran reads like "proven: key ...
    // matches certificate #2". The mark depends on the state, not on whether there is a text.
    std::string proof = r.proof;
    if (r.proof == "not run") proof += " (--prove signs once to prove the key)";
    if (r.proofText) proof += ": " + *r.proofText;
    out.line("proof", proof, r.proof == "failed");
  }

  if (r.probe) formatProbe(out, *r.probe);

  out.heading("Verdict");
  // The positive line appears only when the list of problems is empty. Its wording is picked from
  // the furthest step back: a probe first, then a proven key, then keys that were merely listed,
  // and last what can be seen without a PIN.
  if (r.problems.empty()) {
    std::string checked = r.probe ? "the token stages pass (key proven) and the server answered "
                                    "the \"test\" request; see the probe verdict"
                          : r.proof == "proven"
                              ? "the token stages pass up to \"private_key\" (key proven)"
                          : r.keysListed ? "nothing stops the bridge; the key was not proven"
                                         : "nothing stops the bridge as far as can be seen "
                                           "without a PIN";
    out.line("bridge", checked);
  }
  for (const Problem& p : r.problems) {
    // A problem without a stage belongs to the report itself and does not name a step of the
    // bridge.
    out.line(p.stage.empty() ? "report" : "stage " + p.stage, p.text, true);
  }
  return out.take();
}

// ---------------------------------------------------------------------------------------------
// JSON form
// ---------------------------------------------------------------------------------------------

namespace {

// Escaped as JSON requires and no more; every byte that does not begin well-formed UTF-8
// becomes U+FFFD, so the document is valid whatever the token holds.
void appendString(std::string& out, std::string_view text) {
  // The quotes come from this call as well, since neither key() nor str() adds any.
  appendJsonString(out, text, JsonEscaping::kMinimal);
}

// Writes JSON as the calls come and places the commas itself. It does not check the structure: the
// caller must pair each begin with an end of the same kind, and follow each key with one value.
class JsonOut {
 public:
  // separate() has to come before the push, because the comma belongs to the enclosing container.
  // The new entry then says that nothing has been written inside the new one.
  JsonOut& begin(char bracket) {
    separate();
    out_ += bracket;
    first_.push_back(true);
    return *this;
  }
  // Needs no separator, and expects an open container, since popping an empty vector is undefined.
  // The outer container was already marked as non-empty by the matching begin.
  JsonOut& end(char bracket) {
    out_ += bracket;
    first_.pop_back();
    return *this;
  }
  JsonOut& key(std::string_view name) {
    separate();
    appendString(out_, name);
    out_ += ':';
    // Tells the next value to follow the colon directly, without a comma.
    after_key_ = true;
    return *this;
  }
  JsonOut& str(std::string_view value) {
    separate();
    appendString(out_, value);
    return *this;
  }
  // This overload and the next one are needed for plain strings and literals. Both convert equally
  // well to a string_view and to an optional string, so the call would be ambiguous without an
  // exact match.
  JsonOut& str(const std::string& value) { return str(std::string_view(value)); }
  JsonOut& str(const char* value) { return str(std::string_view(value)); }
  // An empty optional becomes null, which keeps "no error" apart from an error with an empty text.
  JsonOut& str(const std::optional<std::string>& value) {
    if (!value) return null();
    return str(std::string_view(*value));
  }
  JsonOut& boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
  }
  // Takes an unsigned value, so callers cast their signed counts, which are expected not to be
  // negative.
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
  std::string take() { return std::move(out_); }

 private:
  // Runs before each key, value and opening bracket. After a key it just clears the flag;
  // otherwise it writes a comma unless this is the first entry of the innermost container. For
  // {"a":1,"b":2} the key "b" gets the comma and the value 2 gets none. At the top level the stack
  // is empty and nothing is written.
  void separate() {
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
  // One entry for each open container, innermost last; true until something is written in it.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace

// Writes the members in a fixed order and opens and closes each container within its own block.
// Sections that the text form would hide still appear here with their flags.
std::string formatJson(const Report& r) {
  JsonOut j;
  j.begin('{');
  j.key("ok").boolean(r.ok());
  std::string stage = r.stage();
  j.key("stage").str(stage);
  // Takes the text of the first problem that names a stage. With problems {"", "x"} and
  // {"certificate", "y"} the error is "y", while the list below holds both. It stays null when no
  // problem has a stage.
  std::optional<std::string> error;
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

  j.key("module").begin('{');
  j.key("path").str(r.modulePath).key("path_source").str(r.modulePathSource);
  j.key("exists").boolean(r.moduleExists);
  j.key("error").str(r.moduleError);
  // Without a loaded module these six members are left out rather than set to null, so a reader
  // has to test whether they are there.
  if (r.module) {
    j.key("canonical_path").str(r.module->canonicalPath);
    j.key("manufacturer").str(r.module->manufacturer);
    j.key("description").str(r.module->description);
    j.key("library_version").str(r.module->libraryVersion);
    j.key("cryptoki_version").str(r.module->cryptokiVersion);
    j.key("interface_version").str(r.module->interfaceVersion);
  }
  j.end('}');

  j.key("slots").begin('[');
  for (const SlotFacts& s : r.slots) {
    j.begin('{');
    j.key("slot_id").number(s.slotId).key("description").str(s.slotDescription);
    j.key("label").str(s.label).key("manufacturer").str(s.manufacturer);
    j.key("model").str(s.model).key("serial").str(s.serial);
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
  // False both when the rule failed and when it was not checked; "checked" tells the two apart.
  j.key("ok").boolean(r.tokenRuleChecked && !r.tokenRuleError);
  j.key("error").str(r.tokenRuleError);
  j.end('}');

  j.key("login").begin('{').key("state").str(r.login).key("note").str(r.loginNote).end('}');

  j.key("certificates").begin('{');
  j.key("listed").boolean(r.certificatesListed);
  j.key("after_login").boolean(r.certificatesAfterLogin);
  j.key("error").str(r.certificatesError);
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

  j.key("selection").begin('{');
  j.key("checked").boolean(r.selectionChecked);
  j.key("thumbprint").str(r.thumbprint);
  // The number counts from 1, so 2 means the second entry of the certificate items, which a reader
  // finds at index 1. Null replaces the 0 that stands for no choice.
  if (r.chosen != 0) {
    j.key("chosen").number(static_cast<unsigned>(r.chosen));
  } else {
    j.key("chosen").null();
  }
  j.key("error").str(r.selectionError).key("reason").str(r.selectionReason);
  j.end('}');

  j.key("private_keys").begin('{');
  j.key("listed").boolean(r.keysListed);
  j.key("error").str(r.keysError).key("candidates_error").str(r.candidatesError);
  j.key("items").begin('[');
  for (const KeyFacts& k : r.keys) {
    j.begin('{');
    j.key("label").str(k.label).key("id").str(k.id).key("key_type").str(k.keyType);
    j.key("modulus_bits").number(k.modulusBits);
    j.key("certificates").begin('[');
    // Inside an array there is no key before the numbers, so separate() puts the commas between
    // them: {2, 5} becomes [2,5].
    for (int n : k.certificates) j.number(static_cast<unsigned>(n));
    j.end(']');
    j.key("candidate").boolean(k.candidate);
    j.end('}');
  }
  j.end(']').end('}');

  j.key("proof").begin('{').key("state").str(r.proof).key("text").str(r.proofText).end('}');
  if (r.probe) {
    j.key("probe").begin('{');
    j.key("url").str(r.probe->url);
    j.key("events").begin('[');
    for (const ProbeEvent& event : r.probe->events) {
      j.begin('{').key("event").str(event.name).key("text").str(event.text).end('}');
    }
    j.end(']');
    if (r.probe->status) {
      j.key("status_code").number(static_cast<unsigned>(r.probe->status));
    } else {
      j.key("status_code").null();
    }
    j.key("tls_version").str(r.probe->tlsVersion).key("error").str(r.probe->error);
    j.key("verdict").str(r.probe->verdict).key("verdict_text").str(r.probe->verdictText);
    j.end('}');
  } else {
    j.key("probe").null();
  }
  j.end('}');
  // The newline ends the document as one line; newlines inside strings are written as escapes.
  return j.take() + "\n";
}

}  // namespace varlow::tokenreport
