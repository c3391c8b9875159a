#include "bridge/destination.hpp"

#include <gtest/gtest.h>

namespace varlow {
namespace {

TEST(ValidateDestination, Cases) {
  struct Case { std::string_view url, error; };  // "" = accepted
  static constexpr std::string_view kInvalid = "URL HTTPS invalida";
  static constexpr std::string_view kNotHttps = "Destinos fiscais devem usar HTTPS";
  static constexpr std::string_view kPort = "Porta HTTPS nao permitida";
  static constexpr std::string_view kLocal = "Destino local nao permitido";
  static constexpr Case kCases[] = {
      {"https://nfe.fazenda.sp.gov.br/ws/nfeautorizacao4.asmx", ""},
      {"HTTPS://NFE.FAZENDA.SP.GOV.BR/ws?wsdl#x", ""},
      {"https://example.com:443/ws", ""},
      {"https://example.com:/ws", ""},  // a colon alone names no port
      {"https://\xC3\xA9xample.com/", ""},
      {"https://example.com/a b/%zz?%zz", kInvalid},
      {"https://example.com/ws\n", kInvalid},
      {"https://exa\tmple.com/", kInvalid},
      {"https://example.com/%zz", kInvalid},
      {"https://example.com/#%4", kInvalid},
      {"https://example.com:44a/", kInvalid},
      {"https://[example.com]/", kInvalid},
      {"https://l%6Fcalhost/", kInvalid},
      {":443", kInvalid},
      {"http://example.com/ws", kNotHttps},
      {"ftp://example.com/", kNotHttps},
      {"//example.com/ws", kNotHttps},
      {"example.com/ws", kNotHttps},
      {"", kNotHttps},
      {"https:example.com", kNotHttps},
      {"https:///ws", kNotHttps},
      {"https://:443/ws", kNotHttps},
      {"https://user@example.com/", kNotHttps},
      {"https://user:secret@example.com/", kNotHttps},
      {"https://@example.com/", kNotHttps},
      {"http://user@localhost:444/", kNotHttps},
      {"https://example.com:444/", kPort},
      {"https://example.com:0443/", kPort},
      {"https://example.com:80/", kPort},
      {"https://[::1]:444/", kPort},  // the port is judged before the host
      {"https://localhost:8443/", kPort},
      {"https://localhost/", kLocal},
      {"https://LOCALHOST/", kLocal},
      {"https://localhost./", kLocal},
      {"https://LocalHost.:443/ws", kLocal},
      {"https://printer.local/", kLocal},
      {"https://printer.LOCAL./", kLocal},
      {"https://.local/", kLocal},
      {"https://127.0.0.1/", kLocal},
      {"https://127.0.0.1:443/", kLocal},
      {"https://[::1]/", kLocal},
      {"https://[::1]:443/", kLocal},
      {"https://127.0.0.2/", ""},
      {"https://10.0.0.1/", ""},
      {"https://localhost../", ""},
      {"https://local/", ""},
      {"https://localhost.example.com/", ""},
      {"https://printer.local.example.com/", ""},
      {"https://[::2]/", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto r = validateDestination(c.url);
    EXPECT_EQ(r ? "" : r.error().text, c.error);
  }
}

}  // namespace
}  // namespace varlow
