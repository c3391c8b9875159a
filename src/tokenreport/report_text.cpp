/*
 * Turns a finished report into the text shown on a terminal, reading the report without changing
 * it. formatText passes one TextOut through the section writers in a fixed order, and each writer
 * appends its block to the same buffer. Writers for steps that may not have been reached test a
 * flag first and write nothing when it is unset, so a run that ended early gives a shorter report.
 * Lines marked with "!" are problems, and the verdict at the end gathers the report's problem
 * list.
 */
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tokenreport/report.hpp"

// The terminal form of the report: aligned blocks and tables, one writer per section.

namespace varlow::tokenreport {
namespace {

// Wide enough for the longest key, "stage certificates".
constexpr std::size_t kKeyWidth = 20;

// Token texts may hold anything; control characters would move the cursor of the terminal.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below as
    // control characters; the unsigned value keeps the bytes of UTF-8 text.
    unsigned char b = static_cast<unsigned char>(c);
    // One byte is replaced by one byte, so the length never changes: an escape byte before "[2J"
    // leaves the harmless text "?[2J".
    out += b < 0x20 || b == 0x7f ? '?' : c;
  }
  return out;
}

// Collects the report in one string and owns its layout. Values and table cells go through
// printable here, so the writers can hand over token texts as they were read.
class TextOut {
 public:
  void heading(std::string_view title) {
    // The blank line goes before a heading and not after a block, so the report neither starts nor
    // ends with one.
    if (!out_.empty()) out_ += '\n';
    out_ += title;
    out_ += '\n';
  }
  // "  key    value", or "! key    value" for a problem.
  void line(std::string_view key, std::string_view value, bool problem = false) {
    out_ += problem ? "! " : "  ";
    out_ += key;
    // A key of 17 characters gets 3 blanks; one that fills the width or exceeds it still gets one,
    // which also keeps the unsigned subtraction from wrapping round.
    out_.append(key.size() < kKeyWidth ? kKeyWidth - key.size() : 1, ' ');
    out_ += printable(value);
    out_ += '\n';
  }
  // Columns as wide as their widest cell, two blanks apart.
  void table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
      // Rows may differ in length; the widths grow to the longest row, and new entries start at
      // zero.
      widths.resize(std::max(widths.size(), row.size()));
      for (std::size_t i = 0; i < row.size(); ++i) {
        widths[i] = std::max(widths[i], printable(row[i]).size());
      }
    }
    for (const auto& row : rows) {
      std::string text = "  ";
      for (std::size_t i = 0; i < row.size(); ++i) {
        text += printable(row[i]);
        // The last cell of a row gets no padding, so lines carry no trailing blanks. Under the
        // header "SLOT" the cell "7" is followed by 4 - 1 + 2 = 5 blanks.
        if (i + 1 < row.size()) text.append(widths[i] - printable(row[i]).size() + 2, ' ');
      }
      out_ += text;
      out_ += '\n';
    }
  }
  // Moves the buffer out, so this must be the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// Joins the PIN flags that are set, as in "initialised, count low, FINAL TRY". One of the first
// two entries applies in every case, so the result is never empty.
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

// Takes one-based certificate numbers, the same ones the certificate section prints: {1, 2}
// becomes "#1, #2".
std::string certificateList(const std::vector<int>& numbers) {
  if (numbers.empty()) return "none";
  std::string text;
  for (int n : numbers) text += (text.empty() ? "#" : ", #") + std::to_string(n);
  return text;
}

// Where the module is and what it says of itself.
void writeModule(TextOut& out, const Report& r) {
  out.heading("Module");
  out.line("path", r.modulePath + " (from " + r.modulePathSource + ")");
  out.line("file", r.moduleExists ? "present" : "absent", !r.moduleExists);
  // A module that failed to load has an error and no facts, so this line then stands in place of
  // the block below.
  if (r.moduleError) out.line("loading", *r.moduleError, true);
  if (r.module) {
    out.line("loaded as", r.module->canonicalPath);
    out.line("manufacturer", r.module->manufacturer);
    out.line("description", r.module->description);
    out.line("library version", r.module->libraryVersion);
    out.line("cryptoki version",
             r.module->cryptokiVersion + " (interface " + r.module->interfaceVersion + ")");
  }
}

// The token-present slots, the empty readers and the one-token rule.
void writeSlots(TextOut& out, const Report& r) {
  // The flag is set only after the module was surveyed; before that, a count of zero slots would
  // read as a finding.
  if (!r.tokenRuleChecked) return;
  out.heading("Token-present slots: " + std::to_string(r.slots.size()));
  if (!r.slots.empty()) {
    std::vector<std::vector<std::string>> rows = {
        {"SLOT", "LABEL", "MANUFACTURER", "MODEL", "SERIAL", "TOKEN", "USER PIN"}};
    for (const SlotFacts& s : r.slots) {
      rows.push_back({std::to_string(s.slotId), s.label, s.manufacturer, s.model, s.serial,
                      s.tokenInitialized ? "initialised" : "NOT initialised, never chosen",
                      pinState(s)});
    }
    out.table(rows);
  }
  for (const SlotFacts& s : r.emptySlots) {
    out.line("no token in slot", std::to_string(s.slotId) + " (" + s.slotDescription + ")");
  }
  // The error is tested first because a failed search for the certificate's token leaves the
  // picked flag set as well.
  if (r.tokenRuleError) {
    out.line("one token", *r.tokenRuleError, true);
  } else if (r.tokenPickedByCertificate) {
    out.line("one token",
             "no: the certificate with the thumbprint, read without login, picks slot " +
                 (r.chosenSlot ? std::to_string(*r.chosenSlot) : "?"));
  } else {
    out.line("one token", "yes");
  }
  for (const SlotFacts& s : r.slots) {
    // This repeats what the table's PIN column says, as a marked line of its own. A PIN that is
    // both locked and on its final try is reported as locked.
    if (s.userPinLocked || s.userPinFinalTry) {
      out.line("user PIN",
               "slot " + std::to_string(s.slotId) + ": " +
                   (s.userPinLocked ? "locked" : "on its final try"),
               true);
    }
  }
}

// Whether the PIN was presented, and how it went.
void writeLogin(TextOut& out, const Report& r) {
  // When the one-token rule failed there is no token to log in to, so the section is left out.
  if (!r.tokenRuleChecked || r.tokenRuleError) return;
  out.heading("Login");
  std::string login = r.login;
  if (r.login == "not requested") login += " (no --pin-stdin): nothing was presented";
  if (r.login == "done") login += ": one C_Login";
  // A skipped login counts as bad too: a PIN was read but held back, for its length or for the
  // token's PIN state.
  bool bad = r.login == "failed" || r.login == "skipped";
  out.line("login", login, bad);
  // The empty key pads to the full width, which puts the note right under the login value.
  if (r.loginNote) out.line("", *r.loginNote, bad);
}

// Each certificate read, with why it is or is not eligible.
void writeCertificates(TextOut& out, const Report& r) {
  if (!r.certificatesListed) return;
  std::string seen = r.certificatesAfterLogin ? "after login"
                     : r.login == "failed"    ? "(the login failed)"
                                              : "readable without login";
  out.heading("Certificates " + seen + ": " + std::to_string(r.certificates.size()));
  for (std::size_t i = 0; i < r.certificates.size(); ++i) {
    const CertificateFacts& c = r.certificates[i];
    // Numbers start at 1 here; the choice, the key table and the proof text refer to certificates
    // by them.
    out.line("#" + std::to_string(i + 1), "label " + (c.label.empty() ? "(none)" : c.label));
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

// The choice for the thumbprint, or the refusal, and why.
void writeSelection(TextOut& out, const Report& r) {
  if (!r.selectionChecked) return;
  out.heading("Selection for thumbprint " + (r.thumbprint.empty() ? "(none given)" : r.thumbprint));
  // Zero means no choice, which is why the numbering cannot start there. The reason is written in
  // both cases.
  if (r.chosen != 0) {
    out.line("chosen", "#" + std::to_string(r.chosen));
  } else if (r.selectionError) {
    out.line("refused", *r.selectionError, true);
  }
  out.line("why", r.selectionReason);
}

// The private keys, the proof's candidates and the proof.
void writeKeys(TextOut& out, const Report& r) {
  if (!r.keysListed) return;
  out.heading("Private keys: " + std::to_string(r.keys.size()));
  if (r.keysError) out.line("search", *r.keysError, true);
  // A failed search leaves the list empty, so just the error line appears and no bare table
  // header.
  if (!r.keys.empty()) {
    std::vector<std::vector<std::string>> rows = {
        {"LABEL", "CKA_ID", "TYPE", "BITS", "CERTIFICATE", "PROOF CANDIDATE", "PIN PER SIGNATURE"}};
    for (const KeyFacts& k : r.keys) {
      rows.push_back({k.label.empty() ? "(none)" : k.label, k.id.empty() ? "(none)" : k.id,
                      k.keyType.empty() ? "?" : k.keyType, std::to_string(k.modulusBits),
                      certificateList(k.certificates), yesNo(k.candidate),
                      k.alwaysAuthenticate ? "yes (CKA_ALWAYS_AUTHENTICATE)" : "no"});
    }
    out.table(rows);
  }
  // Comes after the table because the keys are listed even when no proof candidate could be taken
  // from them.
  if (r.candidatesError) out.line("candidates", *r.candidatesError, true);
  std::string proof = r.proof;
  if (r.proof == "not run") proof += " (--prove signs once to prove the key)";
  if (r.proofText) proof += ": " + *r.proofText;
  out.line("proof", proof, r.proof == "failed");
}

// The probe's events as the trace writes them, one line each, then its verdict.
void writeProbe(TextOut& out, const ProbeFacts& probe) {
  out.heading("Probe: " + probe.url);
  for (const ProbeEvent& event : probe.events) {
    out.line(trace::nameText(event.name), trace::shown(event.outcome, event.text));
  }
  // A status of 0 means there is none to show.
  if (probe.status) out.line("answer", "status " + std::to_string(probe.status));
  if (probe.error) out.line("error", *probe.error, true);
  const bool fine = probe.verdict == "answered" || probe.verdict == "not_asked";
  out.line("probe verdict", probe.verdictText, !fine);
}

// What would stop the bridge, or what was seen to pass.
void writeVerdict(TextOut& out, const Report& r) {
  out.heading("Verdict");
  if (r.problems.empty()) {
    // The strongest finding wins, tested from the top: a probe runs only after the key was proven,
    // a proof only after the keys were listed. Reordering these tests would let a weaker sentence
    // hide a stronger one.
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
    // A problem without a stage, such as a login held back on the PIN's final try, comes from this
    // program's own rules and is labelled "report".
    out.line(p.stage.empty() ? "report" : "stage " + p.stage, p.text, true);
  }
}

}  // namespace

// The sections follow the order in which the token was examined, with the verdict last because it
// sums up the others.
std::string formatText(const Report& r) {
  TextOut out;
  writeModule(out, r);
  writeSlots(out, r);
  writeLogin(out, r);
  writeCertificates(out, r);
  writeSelection(out, r);
  writeKeys(out, r);
  if (r.probe) writeProbe(out, *r.probe);
  writeVerdict(out, r);
  return out.take();
}

}  // namespace varlow::tokenreport
