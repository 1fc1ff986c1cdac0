// Lectura de los anuncios de Bambu y armado de las direcciones candidatas: funciones puras, sin
// red.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "discovery/escaneo.h"
#include "discovery/ssdp.h"

namespace {

// Reads a fixture under the QUOBEL_FUENTES root in binary mode, so line endings stay as stored. A
// file that cannot be opened gives an empty string.
std::string leer(const std::string& relativo) {
  std::ifstream f(std::string(QUOBEL_FUENTES) + "/tests/datos/fixtures/api-samples/" + relativo,
                  std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// El ejemplo capturado con LF, como texto; en el cable va con CRLF.
std::string conCRLF(const std::string& t) {
  // Puts '\r' before every '\n', so "a\nb" becomes "a\r\nb".
  std::string r;
  for (char c : t) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

// Pins the exact search request: its total length, its first two lines, the MAN header and the ST
// line followed by the blank line that ends the request.
TEST(Ssdp, PedidoDeBusqueda) {
  EXPECT_EQ(kBusquedaBambu.size(), 121u);
  EXPECT_TRUE(kBusquedaBambu.starts_with("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\n"));
  EXPECT_NE(kBusquedaBambu.find("\r\nMAN: \"ssdp:discover\"\r\n"), std::string::npos);
  EXPECT_TRUE(kBusquedaBambu.ends_with("ST: urn:bambulab-com:device:3dprinter:1\r\n\r\n"));
}

TEST(Ssdp, AnuncioCapturadoDeUnaP1S) {
  // El serial del ejemplo está tapado; se pone uno de verdad.
  std::string t = leer("bambu/ssdp-notify.P1S.doc-example.txt");
  // Replaces 15 characters at the placeholder, which is the length of "<serial_number>" itself, so
  // the tag becomes a 15-character serial.
  t.replace(t.find("<serial_number>"), 15, "01P00A391800123");
  // The LF and CRLF forms of the same announcement must parse to the same result.
  for (const std::string& d : {t, conCRLF(t)}) {
    auto e = parseSSDP(d, "192.168.2.99");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (Encontrada{"bambu", "192.168.2.80", "01P00A391800123", "3DP-01P-426", "caja",
                              "Bambu Lab P1S", "codigo"}));
  }
  // Con el marcador tal cual (no es un serial) no hay impresora.
  EXPECT_FALSE(parseSSDP(leer("bambu/ssdp-notify.P1S.doc-example.txt"), "192.168.2.99"));
}

TEST(Ssdp, ReglasDelAnuncio) {
  struct Caso {
    const char* que;
    std::string datos;
    std::string ip;
    std::optional<Encontrada> sale;
  };
  // Shared NT line that marks a message as coming from the bambu device type when no model header
  // is present.
  const std::string nt = "NT: urn:bambulab-com:device:3dprinter:1\r\n";
  // Header names match in any case and values are trimmed. An empty sender IP gives nothing even
  // for an otherwise valid message. An unknown model code gives equipo "Bambu Lab" and modelo
  // "cama". Without DevName the equipo becomes the name.
  const Caso casos[] = {
      {"sin Location usable, sin nombre: la IP del que manda y el equipo como nombre",
       "NOTIFY * HTTP/1.1\r\nUSN: 01S00A123456789\r\nDevModel.bambu.com: N1\r\n"
       "Location: http://192.168.1.70/desc.xml\r\n",
       "192.168.1.70",
       Encontrada{"bambu", "192.168.1.70", "01S00A123456789", "Bambu Lab A1 mini", "mini",
                  "Bambu Lab A1 mini", "codigo"}},
      {"modelo desconocido",
       "USN: 01S00A123456789\r\nDEVMODEL.BAMBU.COM: Z9\r\nDevName.bambu.com: Taller\r\n",
       "10.0.0.5",
       Encontrada{"bambu", "10.0.0.5", "01S00A123456789", "Taller", "cama", "Bambu Lab", "codigo"}},
      {"nombres de cabecera en cualquier caja y espacios alrededor del valor",
       "usn:   01S00A123456789  \r\n  devmodel.BAMBU.com :\tC11 \r\ndevname.bambu.com: A \r\n", "",
       std::nullopt},
      {"lo mismo con IP",
       "usn:   01S00A123456789  \r\n  devmodel.BAMBU.com :\tC11 \r\ndevname.bambu.com: A \r\n",
       "10.0.0.6",
       Encontrada{"bambu", "10.0.0.6", "01S00A123456789", "A", "cama", "Bambu Lab P1P", "codigo"}},
      {"sin modelo, con NT de bambu", "USN: ABCDEF\r\n" + nt, "10.0.0.7",
       Encontrada{"bambu", "10.0.0.7", "ABCDEF", "Bambu Lab", "cama", "Bambu Lab", "codigo"}},
      {"sin modelo, ST en mayúsculas", "USN: ABCDEF\r\nST: URN:BAMBULAB-COM:DEVICE\r\n", "10.0.0.7",
       Encontrada{"bambu", "10.0.0.7", "ABCDEF", "Bambu Lab", "cama", "Bambu Lab", "codigo"}},
      {"sin modelo ni bambu", "USN: ABCDEF\r\nNT: upnp:rootdevice\r\n", "10.0.0.7", std::nullopt},
      {"sin USN", nt + "DevModel.bambu.com: C12\r\n", "10.0.0.7", std::nullopt},
      {"USN de uuid", "USN: uuid:2f402f80-da50-11e1-9b23-001788255acc\r\n" + nt, "10.0.0.7",
       std::nullopt},
      {"USN corto", "USN: ABCDE\r\n" + nt, "10.0.0.7", std::nullopt},
      {"USN de 41", "USN: " + std::string(41, 'A') + "\r\n" + nt, "10.0.0.7", std::nullopt},
      {"USN de 40", "USN: " + std::string(40, 'A') + "\r\n" + nt, "10.0.0.7",
       Encontrada{"bambu", "10.0.0.7", std::string(40, 'A'), "Bambu Lab", "cama", "Bambu Lab",
                  "codigo"}},
      {"la última cabecera repetida manda",
       "USN: AAAAAAA\r\nUSN: BBBBBBB\r\nLocation: 10.1.1.1\r\nLocation: nada\r\n" + nt, "10.0.0.8",
       Encontrada{"bambu", "10.0.0.8", "BBBBBBB", "Bambu Lab", "cama", "Bambu Lab", "codigo"}},
      {"basura", std::string("\x01\x02:\xff\n:\n\n", 8), "10.0.0.9", std::nullopt},
  };
  // Comparing the optionals checks both that a result is present and every one of its fields.
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    EXPECT_EQ(parseSSDP(c.datos, c.ip), c.sale);
  }
}

TEST(Ssdp, NombreLargoSeCortaSinPartirUnCaracter) {
  // 39 bytes y una "ñ" (2 bytes): cortar en 40 partiría la ñ.
  std::string nombre = std::string(39, 'x') + "ñandú";
  // DevName is the last line and has no CRLF after it, so a final unterminated header is still
  // read.
  auto e = parseSSDP("USN: ABCDEF1\r\nDevModel.bambu.com: C12\r\nDevName.bambu.com: " + nombre,
                     "10.0.0.1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->nombre, std::string(39, 'x'));
  // For plain ASCII the cut falls exactly on the limit: 45 'y' become 40.
  EXPECT_EQ(cortarNombre(std::string(45, 'y'), 40), std::string(40, 'y'));
}

// aJson leaves out empty fields: the first has no serial or pide key, the second no equipo.
TEST(Encontrada, FormaJson) {
  using nlohmann::json;
  EXPECT_EQ(aJson(Encontrada{"klipper", "10.0.0.2:7125", "", "voron", "caja", "Klipper", ""}),
            json({{"tipo", "klipper"},
                  {"host", "10.0.0.2:7125"},
                  {"nombre", "voron"},
                  {"modelo", "caja"},
                  {"equipo", "Klipper"}}));
  EXPECT_EQ(aJson(Encontrada{"bambu", "10.0.0.3", "SER123", "P", "caja", "", "codigo"}),
            json({{"tipo", "bambu"},
                  {"host", "10.0.0.3"},
                  {"serial", "SER123"},
                  {"nombre", "P"},
                  {"modelo", "caja"},
                  {"pide", "codigo"}}));
}

// Builds prefix+1 through prefix+254, skipping `sin`. The default 0 skips nothing, and
// rango("10.0.0.", 5) has 253 entries.
std::vector<std::string> rango(const std::string& prefijo, int sin = 0) {
  std::vector<std::string> r;
  for (int i = 1; i <= 254; i++)
    if (i != sin) r.push_back(prefijo + std::to_string(i));
  return r;
}

TEST(HostsRed, CandidatosPorInterfaz) {
  struct Caso {
    const char* que;
    // Each Interfaz is given as name, whether it is up, whether it is loopback, and its addresses,
    // as the case titles use them.
    std::vector<Interfaz> ifs;
    std::vector<std::string> sale;
  };
  auto une = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Caso casos[] = {
      {"una /16 da solo su /24, sin la propia",
       {{"eth0", true, false, {"192.168.1.23"}}},
       rango("192.168.1.", 23)},
      {"dos interfaces en la misma /24: una vez y sin ninguna propia",
       {{"eth0", true, false, {"10.1.2.3"}}, {"wlan0", true, false, {"10.1.2.4"}}},
       [] {
         // Drops .3 through rango and then .4, the second interface's own address, leaving 252
         // entries.
         auto r = rango("10.1.2.", 3);
         r.erase(std::find(r.begin(), r.end(), "10.1.2.4"));
         return r;
       }()},
      {"pública, IPv6 y loopback no dan nada",
       {{"lo", true, true, {"127.0.0.1", "::1", "10.9.9.9"}},
        {"eth0", true, false, {"8.8.4.4", "fe80::1", "2001:db8::5", "172.32.0.1"}}},
       {}},
      {"apagada no cuenta", {{"eth1", false, false, {"192.168.5.5"}}}, {}},
      {"IPv4 escrita como IPv6, y 172.16/12 por ambos bordes",
       {{"eth0", true, false, {"::ffff:172.16.0.9"}}, {"eth1", true, false, {"172.31.255.1"}}},
       une(rango("172.16.0.", 9), rango("172.31.255.", 1))},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    EXPECT_EQ(hostsRed(c.ifs), c.sale);
  }
}

TEST(HostsRed, ListaExtra) {
  // Splits on commas, trims spaces and drops empty items, keeping host:port and names as written.
  // An empty or blank list gives nothing.
  EXPECT_EQ(listaExtra(" 10.8.0.5:5000 ,, octopi.local ,"),
            (std::vector<std::string>{"10.8.0.5:5000", "octopi.local"}));
  EXPECT_TRUE(listaExtra("").empty());
  EXPECT_TRUE(listaExtra(" , ").empty());
}

}  // namespace
