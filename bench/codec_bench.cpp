// The JSON codec against nlohmann::json on the bridge's largest inputs and outputs:
//   BM_Decode25MiB_Varlow / BM_Decode25MiB_Nlohmann: a 25 MiB fiscal Operation whose body is an
//     NF-e style SOAP batch, JSON-escaped as a client sends it. Ours includes the whole-input
//     UTF-8 check that precedes decoding in the bridge.
//   BM_Check25MiB_Varlow: the same input through every check the bridge makes before the token
//     (UTF-8, decoding, the body's encoding and XML form, PIN, destination); compare it with
//     BM_Decode25MiB_Nlohmann too.
//   BM_Encode20MiB_Varlow / BM_Encode20MiB_Nlohmann: a Response whose 20 MiB body is about half
//     markup, written to /dev/null.
// Compare the bytes_per_second of each pair.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/c_ptr.hpp"
#include "base/secret_buffer.hpp"
#include "base/utf8.hpp"
#include "bridge/json_reader.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/read_operation.hpp"

namespace {

// A linear congruential generator with a fixed start value. soapBatch makes a new one per call, so
// for one build the documents are the same from run to run and timings can be compared. It is
// meant for filler text, not for keys.
class Random {
 public:
  std::uint32_t next() {
    // The unsigned product wraps modulo 2^64, which is the generator's modulus and not an
    // accident. The low bits of such a generator repeat after short cycles, so the return takes
    // the upper 31 bits and the result stays below 2^31.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // n must not be zero, since the remainder would be undefined. Results run from 0 to n - 1.
  std::uint32_t below(std::uint32_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Makes text in the shape of base64 without encoding anything: `length` random letters, a line
// feed after every 76th, then "==". The line feeds are not counted in `length`; 342 letters come
// out as 342 + 4 + 2 = 348 bytes.
std::string base64(Random& random, std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Room for the letters, one line feed per full 76 of them and the two padding signs, so the
  // string does not grow while it is filled.
  out.reserve(length + length / 76 + 2);
  for (std::size_t i = 0; i < length; ++i) {
    // The index must stay within the 64 letters, before the literal's closing zero. A draw of 1000
    // gives 1000 % 64 = 40, the letter 'o'.
    out += kAlphabet[random.below(64)];
    if (i % 76 == 75) out += '\n';
  }
  out += "==";
  return out;
}

// The result is text and may start with zeros, so its length is exactly n. That keeps fields such
// as the 14-digit CNPJ at a fixed width.
std::string digits(Random& random, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + random.below(10));
  return out;
}

// One NF-e with `items` products and its XML-DSig signature block.
void appendNfe(std::string& xml, Random& random, int items) {
  // A hex escape in a C++ literal runs on as long as hex digits follow. A letter from a to f right
  // after an accented character is therefore written as an escape too: \x64 is the d of "moído",
  // \x63 the c of "vácuo". The texts go into the XML unescaped, so an ampersand must already be
  // written as &amp; here.
  static constexpr const char* kProducts[] = {
      "Parafuso sextavado a\xC3\xA7o inox M8 x 40",
      "Caf\xC3\xA9 torrado e mo\xC3\xAD\x64o &amp; embalado a v\xC3\xA1\x63uo 500 g",
      "Cabo flex\xC3\xADvel 2,5 mm\xC2\xB2 750 V",
      "Fita isolante 19 mm x 20 m",
      "Detergente l\xC3\xADquido neutro 500 ml",
  };
  // 2 + 42 = 44 digits, drawn once and kept, because the Id attribute here and the signature's
  // Reference URI below must name the same element.
  const std::string key = "35" + digits(random, 42);
  xml += "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">\n<infNFe Id=\"NFe" + key +
         "\" versao=\"4.00\">\n<ide><cUF>35</cUF><cNF>" + digits(random, 8) +
         "</cNF><natOp>VENDA DE MERCADORIA</natOp><mod>55</mod><serie>1</serie><nNF>" +
         digits(random, 6) +
         "</nNF><dhEmi>2024-03-18T10:15:42-03:00</dhEmi><tpNF>1</tpNF><idDest>1</idDest>"
         "<cMunFG>3550308</cMunFG><tpImp>1</tpImp><tpEmis>1</tpEmis><cDV>7</cDV><tpAmb>2</tpAmb>"
         "<finNFe>1</finNFe><indFinal>0</indFinal><indPres>1</indPres><procEmi>0</procEmi>"
         "<verProc>Varlow 4.2</verProc></ide>\n<emit><CNPJ>" +
         digits(random, 14) +
         "</CNPJ><xNome>Com\xC3\xA9rcio de Pe\xC3\xA7\x61s Irm\xC3\xA3os &amp; Cia Ltda</xNome>"
         "<enderEmit><xLgr>Rua Volunt\xC3\xA1rios da P\xC3\xA1tria</xLgr><nro>1500</nro>"
         "<xBairro>Santana</xBairro><cMun>3550308</cMun><xMun>S\xC3\xA3o Paulo</xMun><UF>SP</UF>"
         "<CEP>02011000</CEP></enderEmit><IE>" +
         digits(random, 12) + "</IE><CRT>3</CRT></emit>\n";
  for (int i = 1; i <= items; ++i) {
    const std::string n = std::to_string(i);
    // The bound 5 is the number of entries in kProducts and must change with it. The language does
    // not fix the order in which the calls inside one such expression draw from `random`, so
    // another compiler may yield other digits and products.
    xml += "<det nItem=\"" + n + "\"><prod><cProd>" + digits(random, 6) + "</cProd><cEAN>789" +
           digits(random, 10) + "</cEAN><xProd>" + kProducts[random.below(5)] +
           "</xProd><NCM>73181500</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>" + digits(random, 2) +
           ".0000</qCom><vUnCom>" + digits(random, 2) + ".2500000000</vUnCom><vProd>" +
           digits(random, 3) +
           ".50</vProd><indTot>1</indTot></prod><imposto><ICMS><ICMS00><orig>0</orig>"
           "<CST>00</CST><modBC>3</modBC><vBC>" +
           digits(random, 3) + ".50</vBC><pICMS>18.00</pICMS><vICMS>" + digits(random, 2) +
           ".25</vICMS></ICMS00></ICMS><PIS><PISAliq><CST>01</CST><vBC>12.50</vBC>"
           "<pPIS>1.65</pPIS><vPIS>0.21</vPIS></PISAliq></PIS></imposto></det>\n";
  }
  xml +=
      "<total><ICMSTot><vBC>1250.00</vBC><vICMS>225.00</vICMS><vProd>1250.00</vProd>"
      "<vNF>1250.00</vNF></ICMSTot></total>\n<transp><modFrete>9</modFrete></transp>\n"
      "<infAdic><infCpl>Documento emitido por ME ou EPP optante pelo Simples Nacional"
      "</infCpl></infAdic>\n</infNFe>\n"
      "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
      "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
      "<Reference URI=\"#NFe" +
      key +
      "\"><Transforms>"
      "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
      "<Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></Transforms>"
      "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue>" +
      base64(random, 26) + "</DigestValue></Reference></SignedInfo>\n<SignatureValue>" +
      base64(random, 342) + "</SignatureValue>\n<KeyInfo><X509Data><X509Certificate>" +
      base64(random, 2200) + "</X509Certificate></X509Data></KeyInfo></Signature>\n</NFe>\n";
}

// A SOAP envelope carrying NF-e until the XML is about `size` bytes.
std::string soapBatch(std::size_t size, int items_per_nfe) {
  Random random;
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soap12:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\">\n<soap12:Body>\n"
      "<nfeDadosMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeAutorizacao4\">\n"
      "<enviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><idLote>"
      "000000000000001</idLote><indSinc>0</indSinc>\n";
  // Closes the elements opened above in reverse order. Its length counts in the loop condition, so
  // the finished document includes it.
  const std::string tail = "</enviNFe>\n</nfeDadosMsg>\n</soap12:Body>\n</soap12:Envelope>\n";
  // The loop stops once less than 40000 bytes are left, which leaves room for the last NF-e to run
  // past that mark. `size` must be at least 40000, or the unsigned subtraction wraps to a huge
  // bound and the loop goes on until memory runs out.
  xml.reserve(size + 64 * 1024);
  while (xml.size() + tail.size() < size - 40000) appendNfe(xml, random, items_per_nfe);
  xml += tail;
  return xml;
}

// The JSON string literal a client writes for `text`.
std::string jsonString(const std::string& text) {
  // Three bytes of text, the letter a, a quote and a line feed, become seven: the a, two escapes
  // of two bytes and the outer quotes. Control characters other than the three handled below are
  // copied as they are, which JSON forbids, so `text` must not hold them. Bytes of UTF-8 sequences
  // pass through unchanged.
  std::string out = "\"";
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Built on the first call and kept until the program ends, so the benchmarks that read it measure
// the same bytes and may hold the reference. They call it ahead of their loops, which keeps the
// building out of the timing.
const std::string& operationJson() {
  static const std::string json = [] {
    // The escaped body grows by its quotes and line feeds; keep the whole input under 25 MiB.
    const std::string body = jsonString(soapBatch(25 * 1024 * 1024 - 200 * 1024, 40));
    // "body" comes last and the text stops right after its colon, because jsonString supplies the
    // value with its own quotes.
    std::string out =
        R"({"mode":"fiscal","url":"https://nfe.fazenda.sp.gov.br/ws/NFeAutorizacao4.asmx",)"
        R"("method":"POST","content_type":"application/soap+xml; charset=utf-8",)"
        R"("soap_action":"http://www.portalfiscal.inf.br/nfe/wsdl/NFeAutorizacao4/nfeAutorizacaoLote",)"
        R"("certificate_thumbprint":"3A:1F:9C:44:0B:7E:D2:65:81:AA:0C:5D:E9:13:77:B4:28:6F:C0:91",)"
        R"("pin":"123456","headers":{"X-Lote":"000000000000001"},"timeout_seconds":120,"body":)";
    out += body;
    out += "}";
    return out;
  }();
  return json;
}

// Built once like operationJson, so both encoders get the same body and the repeated calls in the
// nlohmann benchmark cost nothing more.
const std::string& responseBody() {
  static const std::string body = [] {
    std::string xml = soapBatch(20 * 1024 * 1024, 8);
    xml.resize(20 * 1024 * 1024);  // cut at a byte, as the body limit would
    while ((static_cast<unsigned char>(xml.back()) & 0xC0) == 0x80 ||
           static_cast<unsigned char>(xml.back()) >= 0xC0) {
      xml.back() = ' ';  // keep it valid UTF-8 so nlohmann's dump accepts it
    }
    return xml;
  }();
  return body;
}

// The share of bytes from a '<' up to its '>', both included: "<a>hi</a>" gives 7 of 9, about
// 0.78. The flag is set before the count and cleared after it, which is what includes both
// brackets. An empty text would give 0 / 0, not a number.
double markupFraction(const std::string& xml) {
  std::size_t markup = 0;
  bool in_tag = false;
  for (char c : xml) {
    if (c == '<') in_tag = true;
    if (in_tag) ++markup;
    if (c == '>') in_tag = false;
  }
  return static_cast<double>(markup) / static_cast<double>(xml.size());
}

void BM_Decode25MiB_Varlow(benchmark::State& state) {
  const std::string& json = operationJson();
  // 26214400 is 25 * 1024 * 1024. An error reported before the loop makes the library run no
  // iterations.
  if (json.size() > 26214400) state.SkipWithError("the input is larger than the bridge accepts");
  for (auto _ : state) {
    // The result is looked at after decoding, so an iteration pays for both passes over the input.
    // `op` is destroyed inside the loop, so freeing it is timed, as it is for nlohmann's value.
    bool valid = varlow::isValidUtf8(json);
    auto op = varlow::decodeOperation(json);
    if (!valid || !op) state.SkipWithError("the operation did not decode");
    benchmark::DoNotOptimize(op);
  }
  // Both decoders count input bytes, which makes their bytes_per_second comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["input_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_Decode25MiB_Varlow)->Unit(benchmark::kMillisecond);

void BM_Decode25MiB_Nlohmann(benchmark::State& state) {
  const std::string& json = operationJson();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(json);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["input_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_Decode25MiB_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_Check25MiB_Varlow(benchmark::State& state) {
  const std::string& json = operationJson();
  for (auto _ : state) {
    // The checks zero their input, so each round gets a fresh copy outside the timing.
    state.PauseTiming();
    varlow::SecretBuffer input = varlow::SecretBuffer::copyOf(json);
    state.ResumeTiming();
    // `op` is declared after `input` and so is destroyed first. Both are released while the clock
    // runs.
    auto op = varlow::checkOperation(input);
    if (!op) state.SkipWithError("the operation was refused");
    benchmark::DoNotOptimize(op);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["input_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_Check25MiB_Varlow)->Unit(benchmark::kMillisecond);

// A deleter for CPtr that drops the result of fclose; for /dev/null there is no data whose loss it
// could report.
void closeFile(std::FILE* f) { std::fclose(f); }
using File = varlow::CPtr<std::FILE, closeFile>;

// Borrows the FILE without closing it, so the File that owns it must outlive the sink. In the
// benchmark below it is declared first and therefore destroyed last.
class DevNullSink final : public varlow::ByteSink {
 public:
  explicit DevNullSink(std::FILE* file) : file_(file) {}
  void write(std::string_view bytes) override { std::fwrite(bytes.data(), 1, bytes.size(), file_); }

 private:
  std::FILE* file_;
};

void BM_Encode20MiB_Varlow(benchmark::State& state) {
  varlow::Response response = varlow::successResponse();
  response.StatusCode = 200;
  response.ContentType = "application/soap+xml; charset=utf-8";
  // The copy of the body is made here, outside the timing.
  response.Body = responseBody();
  File null(std::fopen("/dev/null", "wb"));
  DevNullSink sink(null.get());
  for (auto _ : state) varlow::encodeResponse(response, sink);
  // Counts the body's bytes, not the longer escaped output, so both encoders are measured against
  // the same amount.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.Body.size()));
  state.counters["markup_fraction"] = markupFraction(response.Body);
}
BENCHMARK(BM_Encode20MiB_Varlow)->Unit(benchmark::kMillisecond);

void BM_Encode20MiB_Nlohmann(benchmark::State& state) {
  const nlohmann::json response = {{"ok", true},
                                   {"status_code", 200},
                                   {"content_type", "application/soap+xml; charset=utf-8"},
                                   {"body", responseBody()}};
  File null(std::fopen("/dev/null", "wb"));
  for (auto _ : state) {
    // dump builds the whole line in memory before it is written, so an iteration also pays for
    // allocating and freeing that string.
    const std::string line = response.dump();
    std::fwrite(line.data(), 1, line.size(), null.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * responseBody().size()));
  state.counters["markup_fraction"] = markupFraction(responseBody());
}
BENCHMARK(BM_Encode20MiB_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
