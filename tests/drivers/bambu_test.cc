// Los pedidos de impresión de una Bambu; la sesión con broker e impresora está en tests/pares.
#include "drivers/bambu.h"

#include <gtest/gtest.h>

namespace {

TEST(PedidoBambu, ProyectoConSusDiecinueveMiembros) {
  for (bool ams : {true, false}) {
    SCOPED_TRACE(ams);
    Printer p;
    p.tipo = "bambu";
    p.ams = ams;
    Bambu b(p);
    const nlohmann::json j = b.pedidoImprimir("Caja.GCODE.3MF")["print"];
    EXPECT_EQ(j.size(), 19u);
    const int sec = std::stoi(j["sequence_id"].get<std::string>());
    EXPECT_TRUE(sec >= 0 && sec < 100000);
    nlohmann::json fijo = j;
    fijo.erase("sequence_id");
    EXPECT_EQ(fijo,
              nlohmann::json::parse(R"({
      "command": "project_file", "param": "Metadata/plate_1.gcode", "project_id": "0",
      "profile_id": "0", "task_id": "0", "subtask_id": "0", "subtask_name": "Caja",
      "file": "Caja.GCODE.3MF", "url": "file:///sdcard/Caja.GCODE.3MF", "md5": "",
      "timelapse": false, "bed_type": "auto", "bed_levelling": true, "flow_cali": false,
      "vibration_cali": false, "layer_inspect": false, "use_ams": )" +
                                    std::string(ams ? "true" : "false") + R"(, "ams_mapping": )" +
                                    std::string(ams ? "[0,1,2,3]" : "[]") + "}"));
  }
}

TEST(PedidoBambu, NombresDeProyectoYGcodeSuelto) {
  Printer p;
  Bambu b(p);
  EXPECT_EQ(b.pedidoImprimir("pieza.3mf")["print"]["subtask_name"], "pieza");
  EXPECT_EQ(b.pedidoImprimir("a.gcode.3mf.3mf")["print"]["subtask_name"], "a.gcode.3mf");
  const nlohmann::json g = b.pedidoImprimir("pieza.gcode")["print"];
  EXPECT_EQ(g["command"], "gcode_file");
  EXPECT_EQ(g["param"], "/sdcard/pieza.gcode");
  EXPECT_EQ(g.size(), 3u);
}

TEST(PedidoBambu, PalabraDesconocidaNoLlegaALaRed) {
  // Sin broker: si intentara conectarse, el error sería de conexión y no este.
  Printer p;
  p.host = "127.0.0.1";
  p.mqttPort = 1;
  Bambu b(p);
  EXPECT_EQ(b.Cmd("detener").error(), "Acción no válida");
}

}  // namespace
