/*
 * Checks the terminal and JSON forms of a report against literal expected text, so spacing, column
 * widths and key order are part of what is tested. Each test starts from one passing report,
 * changes just the fields its case needs and formats the result; no module or token is touched.
 * The first test covers a report without problems, the second the marked problem lines, the third
 * JSON escaping and the fields of a refused choice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tokenreport/report.hpp"

namespace varlow::tokenreport {
namespace {

using ::testing::HasSubstr;

// A token that passed everything, with a key left over and a CA certificate beside the leaf.
Report passingReport() {
  // Every section flag is set (rule checked, certificates, selection and keys listed), because the
  // text writers return early without them and the expected blocks would be missing.
  Report r;
  r.modulePath = "/opt/token/module.so";
  r.modulePathSource = "VARLOW_A3_PKCS11_LIB";
  r.moduleExists = true;
  r.module = ModuleFacts{"/opt/token/module.so", "Vendor", "Module", "1.2", "2.40", "3.0"};
  SlotFacts slot;
  slot.slotId = 7;
  slot.label = "token";
  slot.manufacturer = "Vendor Inc";
  slot.model = "M1";
  slot.serial = "0042";
  slot.tokenInitialized = true;
  slot.userPinInitialized = true;
  // A low count shows up in the PIN state but is not a problem, so the report still counts as
  // passing.
  slot.userPinCountLow = true;
  r.slots = {slot};
  r.tokenRuleChecked = true;
  r.login = "done";
  r.certificatesListed = true;
  r.certificatesAfterLogin = true;
  // The ineligible CA comes first so that the chosen leaf is number 2: this tells one-based
  // numbers from indexes.
  r.certificates = {
      CertificateFacts{"ca", "", "CN=CA", "CN=CA", "01", "2020-01-01T00:00:00Z",
                       "2040-01-01T00:00:00Z", "RSA", 4096, "AA", false, "CA certificate"},
      CertificateFacts{"leaf", "01", "CN=Leaf", "CN=CA", "0A", "2025-01-01T00:00:00Z",
                       "2027-01-01T00:00:00Z", "RSA", 2048, "BB", true, ""}};
  r.selectionChecked = true;
  r.chosen = 2;
  r.selectionReason = "the only eligible certificate (no thumbprint given)";
  r.keysListed = true;
  // The second key is almost empty on purpose; it brings out the placeholders for label, CKA_ID
  // and certificate list.
  r.keys = {KeyFacts{"leaf key", "01", "rsa", 2048, {2}, true},
            KeyFacts{"", "", "ec", 0, {}, false}};
  r.proof = "proven";
  r.proofText = "key \"leaf key\" (CKA_ID 01) matches certificate #2";
  return r;
}

TEST(FormatText, AlignsBlocksAndTables) {
  const std::string text = formatText(passingReport());
  EXPECT_THAT(text, HasSubstr("Module\n"
                              "  path                /opt/token/module.so (from "
                              "VARLOW_A3_PKCS11_LIB)\n"
                              "  file                present\n"));
  EXPECT_THAT(text, HasSubstr("Token-present slots: 1\n"
                              "  SLOT  LABEL  MANUFACTURER  MODEL  SERIAL  TOKEN        USER PIN\n"
                              "  7     token  Vendor Inc    M1     0042    initialised  "
                              "initialised, count low\n"
                              "  one token           yes\n"));
  EXPECT_THAT(text, HasSubstr("  #2                  label leaf\n"
                              "    subject           CN=Leaf\n"));
  EXPECT_THAT(text, HasSubstr("    eligible          no: CA certificate\n"));
  EXPECT_THAT(text, HasSubstr("    CKA_ID            (none)\n"));
  EXPECT_THAT(text,
              HasSubstr("  LABEL     CKA_ID  TYPE  BITS  CERTIFICATE  PROOF CANDIDATE  "
                        "PIN PER SIGNATURE\n"
                        "  leaf key  01      rsa   2048  #2           yes              no\n"
                        "  (none)    (none)  ec    0     none         no               no\n"));
  EXPECT_THAT(text, HasSubstr("Verdict\n  bridge              the token stages pass up to "
                              "\"private_key\" (key proven)\n"));
  // The line feed in the pattern ties the marker to the start of a line, so an exclamation mark
  // inside a value would not match.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\n! ")));
}

TEST(FormatText, MarksEveryProblem) {
  Report r = passingReport();
  r.slots[0].userPinFinalTry = true;
  SlotFacts reader;
  reader.slotId = 9;
  reader.slotDescription = "Reader 2";
  r.emptySlots = {reader};
  r.certificates[1].label = "bad\x1b[2Jlabel";  // a label must not drive the terminal
  r.proof = "failed";
  r.proofText = "assinatura local nao corresponde ao certificado; nenhuma operacao TLS executada";
  // The empty stage stands for a problem that belongs to no bridge stage; the verdict shows it
  // under "report".
  r.problems = {{"private_key", *r.proofText}, {"", "something this program refused"}};
  const std::string text = formatText(r);
  EXPECT_THAT(text, HasSubstr("initialised, count low, FINAL TRY\n"));
  // One match over three lines also fixes their order: empty slots, the one-token rule, then the
  // PIN warnings.
  EXPECT_THAT(text, HasSubstr("  no token in slot    9 (Reader 2)\n"
                              "  one token           yes\n"
                              "! user PIN            slot 7: on its final try\n"));
  EXPECT_THAT(text, HasSubstr("label bad?[2Jlabel\n"));
  EXPECT_THAT(text, HasSubstr("! proof               failed: assinatura local"));
  EXPECT_THAT(text, HasSubstr("Verdict\n"
                              "! stage private_key   assinatura local nao corresponde ao "
                              "certificado; nenhuma operacao TLS executada\n"
                              "! report              something this program refused\n"));
}

TEST(FormatJson, OneValidDocumentWhateverTheTokenHolds) {
  Report r = passingReport();
  // The explicit length 13 is one more than the 12 bytes written, so the literal's terminating NUL
  // becomes part of the label; without a length the string would end before it.
  r.certificates[0].label = std::string("q\"b\\s\n\x01 \xc3\xa9 \xff", 13);
  r.problems = {{"certificate", "Certificado vinculado nao localizado no SafeSign"}};
  // Zero means that no certificate was chosen, which JSON must show as null and not as a number.
  r.chosen = 0;
  const std::string json = formatJson(r);
  EXPECT_TRUE(
      json.starts_with("{\"ok\":false,\"stage\":\"certificate\",\"error\":\"Certificado "
                       "vinculado nao localizado no SafeSign\",\"problems\":[{\"stage\":"
                       "\"certificate\",\"text\":\"Certificado vinculado nao localizado "
                       "no SafeSign\"}],"));
  EXPECT_TRUE(json.ends_with("}\n"));
  // The first line feed found must be the last byte, which proves that the one in the label was
  // escaped and the document stays on a single line.
  EXPECT_EQ(json.find('\n'), json.size() - 1);
  // Quote, backslash, controls (NUL too) escaped; valid UTF-8 kept; a stray byte becomes U+FFFD.
  EXPECT_THAT(json,
              HasSubstr("\"label\":\"q\\\"b\\\\s\\u000a\\u0001 \xc3\xa9 \xef\xbf\xbd\\u0000\""));
  EXPECT_THAT(json, HasSubstr("\"chosen\":null"));
  EXPECT_THAT(json, HasSubstr("\"certificates\":[2],\"candidate\":true"));
  EXPECT_THAT(json, HasSubstr("\"user_pin_count_low\":true,\"user_pin_final_try\":false"));
}

}  // namespace
}  // namespace varlow::tokenreport
