// El panel en un Chromium de verdad contra el taller de demostración (nube, impresoras y
// OrcaSlicer simulados): lo que hace el operador, la regla del foco, la cámara sin pedidos
// encimados, el código Bambu revisado antes de llamar, nombres hostiles como texto y el puente
// parado. Lo lanza tests/navegador/correr dentro de un espacio de red propio.
//
// Uso: node panel.mjs CARPETA_COMPILADA CARPETA_FUENTES CARPETA_CAPTURAS
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const [comp, fuentes, capturas] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "quobel-navegador-"));
const hijos = [];
const fallas = [];

const dormir = (ms) => new Promise((r) => setTimeout(r, ms));
function afirmar(cond, texto) {
  if (!cond) throw new Error(texto);
}

function puertoLibre() {
  return new Promise((ok, mal) => {
    const s = net.createServer();
    s.once("error", mal);
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => ok(p));
    });
  });
}

// Lanza un programa y junta su salida; esperar(re) espera una línea que cumpla re.
function lanzar(programa, args, env) {
  const h = spawn(programa, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  hijos.push(h);
  let salida = "";
  h.stdout.on("data", (d) => (salida += d));
  h.stderr.on("data", (d) => (salida += d));
  return {
    proc: h,
    salida: () => salida,
    async esperar(re, ms) {
      const fin = Date.now() + ms;
      while (Date.now() < fin) {
        const m = salida.match(re);
        if (m) return m;
        if (h.exitCode !== null) break;
        await dormir(100);
      }
      throw new Error("No apareció " + re + " en la salida de " + programa + ":\n" + salida);
    }
  };
}

async function caso(nombre, fn) {
  const t0 = Date.now();
  try {
    await fn();
    console.log("ok     " + nombre + " (" + ((Date.now() - t0) / 1000).toFixed(1) + " s)");
  } catch (e) {
    fallas.push(nombre);
    console.log("FALLA  " + nombre + ": " + (e && e.stack ? e.stack : e));
    if (pagina) await pagina.screenshot({ path: path.join(capturas, "falla-" + nombre + ".png"), fullPage: true }).catch(() => {});
  }
}

let pagina = null;
let navegador = null;
let demo = null;

async function capturar(nombre) {
  // Arriba del todo: la cabecera fija saldría a media captura.
  await pagina.evaluate(() => window.scrollTo(0, 0));
  await pagina.emulateMedia({ colorScheme: "light" });
  await pagina.setViewportSize({ width: 1240, height: 880 });
  await pagina.screenshot({ path: path.join(capturas, nombre + "-claro.png"), fullPage: true });
  await pagina.emulateMedia({ colorScheme: "dark" });
  await pagina.screenshot({ path: path.join(capturas, nombre + "-oscuro.png"), fullPage: true });
  await pagina.emulateMedia({ colorScheme: "light" });
  await pagina.setViewportSize({ width: 420, height: 880 });
  await pagina.screenshot({ path: path.join(capturas, nombre + "-angosto.png"), fullPage: true });
  await pagina.setViewportSize({ width: 1240, height: 880 });
}

async function principal() {
  const puerto = await puertoLibre();
  const base = "http://localhost:" + puerto;
  const env = {
    PATH: process.env.PATH || "/usr/bin:/bin",
    HOME: tmp,
    TMPDIR: tmp,
    QUOBEL_DEMO_DIR: path.join(tmp, "demo"),
    QUOBEL_PORT: String(puerto),
    QUOBEL_NO_BROWSER: "1",
    // Impresiones largas: las impresoras siguen imprimiendo mientras dura la prueba.
    QUOBEL_DEMO_DURACION: "900",
    // Fotos automáticas seguidas: la tarjeta muestra la última sin esperar un minuto.
    QUOBEL_CAM_SEG: "5"
  };
  demo = lanzar(path.join(fuentes, "scripts/demo"), [comp], env);
  await demo.esperar(/Taller de demostración en marcha/, 90000);
  const [, correo, clave] = await demo.esperar(/Cuenta:\s+(\S+)\s+clave:\s+(\S+)/, 1000);
  // La página tal como la sirve el puente, para la última prueba, que corre con el puente parado.
  const html = await (await fetch(base + "/")).text();

  // Una Klipper libre aparte, para agregarla a mano y probar en ella la expulsión.
  const claveExtra = "extra" + Date.now();
  const extra = lanzar(path.join(comp, "sim/quobel-sim-impresoras"),
                       ["--clave", claveExtra, "--duracion", "900"], env);
  const [, puertoKlipper] = await extra.esperar(/^klipper (\d+)$/m, 20000);

  navegador = await chromium.launchPersistentContext(path.join(tmp, "perfil"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: false,
    viewport: { width: 1240, height: 880 },
    locale: "es-MX",
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"]
  });
  pagina = navegador.pages()[0] || (await navegador.newPage());
  let alertas = 0;
  pagina.on("dialog", (d) => { alertas++; d.dismiss().catch(() => {}); });
  const pedidos = [];
  pagina.on("request", (r) => pedidos.push({ url: r.url(), cuerpo: r.postData(), t: Date.now() }));
  const llamadas = (ruta, desde) => pedidos.filter((p) => new URL(p.url).pathname === ruta && p.t >= (desde || 0));
  const estado = () => pagina.evaluate(async () =>
    (await fetch("/api/estado", { headers: { "X-Quobel": "1" } })).json());
  // Cada foto del estado pasa por aquí: una prueba puede retocarla (ajuste) para poner a una
  // impresora en un caso que el taller de demostración no da a pedido.
  let ajuste = null;
  const fotosEstado = [];
  await pagina.route(/\/api\/estado$/, async (r) => {
    let resp;
    try { resp = await r.fetch(); } catch (e) { return r.abort().catch(() => {}); }
    let j = await resp.json().catch(() => null);
    if (j && ajuste) j = ajuste(j) || j;
    fotosEstado.push(Date.now());
    await r.fulfill({ response: resp, json: j }).catch(() => {});
  });
  const esperarFotos = async (n) => {
    const meta = fotosEstado.length + n;
    for (let i = 0; i < 100 && fotosEstado.length < meta; i++) await dormir(100);
    afirmar(fotosEstado.length >= meta, "no llegaron " + n + " fotos del estado");
    await dormir(150);  // que se pinte
  };
  const tarjetaDe = (nombre) => pagina.locator("article.tarjeta").filter({
    has: pagina.locator("h3.nombre", { hasText: nombre }) });

  await pagina.goto(base + "/#ajustes");

  await caso("entrar con la cuenta", async () => {
    const cuenta = pagina.locator("#cuenta");
    await cuenta.getByText("Entraste como").waitFor({ timeout: 10000 });
    await cuenta.getByRole("button", { name: "Salir de la cuenta" }).click();
    await pagina.locator("#chip", { hasText: "Sin cuenta" }).waitFor({ timeout: 5000 });
    // Una clave mala deja el error a la vista y no entra.
    await pagina.fill("#login-email", correo);
    await pagina.fill("#login-password", "no-es-la-clave");
    await cuenta.getByRole("button", { name: "Entrar", exact: true }).click();
    // El servicio de cuentas contesta en inglés; el operador lo lee en español.
    await cuenta.locator(".error", { hasText: "El correo o la contraseña no son correctos." }).waitFor({ timeout: 10000 });
    await pagina.fill("#login-password", clave);
    await pagina.press("#login-password", "Enter");
    await cuenta.getByText("Entraste como " + correo).waitFor({ timeout: 10000 });
    await cuenta.getByText("Conectado a la nube").waitFor({ timeout: 10000 });
    afirmar(!/Sin cuenta/.test(await pagina.locator("#chip").textContent()), "el chip sigue sin cuenta");
  });

  await caso("una tarjeta imprimiendo con su avance; pausar y reanudar", async () => {
    await pagina.goto(base + "/#taller");
    const t = tarjetaDe("Ender de la ventana");
    await t.locator(".insignia", { hasText: "Imprimiendo" }).waitFor({ timeout: 60000 });
    await t.getByText("Engranaje 32 dientes").waitFor();
    const pct = await t.locator(".porcentaje").textContent();
    afirmar(/^\d+%$/.test(pct.trim()), "porcentaje raro: " + pct);
    afirmar(await t.locator(".barra i").count() === 1, "sin barra de avance");
    await t.getByRole("button", { name: "Pausar" }).click();
    await t.locator(".insignia", { hasText: "En pausa" }).waitFor({ timeout: 15000 });
    await t.getByRole("button", { name: "Reanudar" }).click();
    await t.locator(".insignia", { hasText: "Imprimiendo" }).waitFor({ timeout: 15000 });
    const resumen = await pagina.locator("#resumen").textContent();
    afirmar(resumen.includes("Imprimiendo") && resumen.includes("Filamento usado"), "resumen: " + resumen);
    await capturar("taller");
  });

  await caso("cancelar pide confirmación antes de mandar nada", async () => {
    const t = tarjetaDe("Voron del fondo");
    await t.locator(".insignia", { hasText: "Imprimiendo" }).waitFor({ timeout: 60000 });
    const desde = Date.now();
    await t.getByRole("button", { name: "Cancelar" }).click();
    await t.locator(".confirmar").waitFor();
    await t.getByRole("button", { name: "No", exact: true }).click();
    await t.locator(".confirmar").waitFor({ state: "detached" });
    afirmar(llamadas("/api/cmd", desde).length === 0, "se mandó un comando sin confirmar");
    await t.getByRole("button", { name: "Cancelar" }).click();
    await t.getByRole("button", { name: "Sí, cancelar" }).click();
    await t.locator(".insignia", { hasText: "Imprimiendo" }).waitFor({ state: "detached", timeout: 20000 });
    const cmds = llamadas("/api/cmd", desde).map((p) => JSON.parse(p.cuerpo));
    afirmar(cmds.length === 1 && cmds[0].accion === "cancelar", "comandos: " + JSON.stringify(cmds));
  });

  const hostil = "<img src=x onerror=alert(1)>";
  await caso("agregar a mano una impresora con nombre hostil, que se ve como texto", async () => {
    await pagina.goto(base + "/#enlazar");
    await pagina.locator("#manual summary").click();
    await pagina.getByRole("button", { name: /^Klipper/ }).click();
    await pagina.fill("#m-nombre", hostil);
    await pagina.fill("#m-host", "127.0.0.1:" + puertoKlipper);
    await pagina.fill("#m-key", claveExtra);
    await pagina.getByRole("button", { name: "Probar y guardar" }).click();
    await pagina.locator("#manual-cuerpo .exito", { hasText: "estado: libre" }).waitFor({ timeout: 20000 });
    afirmar(await pagina.inputValue("#m-nombre") === "", "los campos no se vaciaron");
    await pagina.goto(base + "/#taller");
    const t = tarjetaDe(hostil);
    await t.waitFor({ timeout: 10000 });
    afirmar(await t.locator("h3.nombre").textContent() === hostil, "el nombre no se ve tal cual");
    await pagina.goto(base + "/#ajustes");
    await pagina.locator("#registro summary").click();
    await pagina.locator("#log").filter({ hasText: "Impresora agregada: " + hostil }).waitFor({ timeout: 5000 });
    afirmar(await pagina.locator('img[src="x"]').count() === 0, "el nombre se volvió una imagen");
    afirmar(alertas === 0, "saltó un alert");
  });

  await caso("expulsión: plantillas solo de su equipo; la prueba muestra los movimientos y la cama", async () => {
    const e = await estado();
    const nueva = e.printers.find((p) => p.nombre === hostil);
    afirmar(nueva, "no está la impresora nueva");
    const bloque = pagina.locator('[data-expulsa="' + nueva.id + '"]');
    await bloque.waitFor({ timeout: 10000 });
    afirmar(await bloque.getByRole("button", { name: /^Plantilla/ }).count() === 0, "plantillas de Bambu en una Klipper");
    const bambu = pagina.locator('[data-expulsa="demo-bambu"]');
    afirmar(await bambu.getByRole("button", { name: "Plantilla A1", exact: true }).count() === 1 &&
            await bambu.getByRole("button", { name: "Plantilla A1 mini" }).count() === 0, "plantillas de la A1");
    await bambu.getByRole("button", { name: "Plantilla A1", exact: true }).click();
    afirmar(await bambu.locator("textarea").inputValue() === e.plantillas.a1, "la plantilla no llenó los movimientos");
    const movs = "G90\nG1 Z30 F1200\nG1 Y0 F1500\nG1 Z30 F1200";
    await bloque.locator("textarea").fill(movs);
    const desde = Date.now();
    // "No" no manda nada.
    await bloque.getByRole("button", { name: /^Probar ahora/ }).click();
    await bloque.getByRole("button", { name: "No", exact: true }).click();
    await bloque.locator(".confirmar").waitFor({ state: "detached" });
    // Con una pieza en la cama (según el puente) el sí espera la palabra del operador.
    ajuste = (j) => { for (const p of j.printers) if (p.id === nueva.id) p.camaOcupada = true; };
    await esperarFotos(1);
    await bloque.getByRole("button", { name: /^Probar ahora/ }).click();
    const conf = bloque.locator(".confirmar");
    await conf.getByText("El puente cree que hay una pieza en la cama").waitFor();
    afirmar(await conf.locator("pre").textContent() === movs, "la confirmación no muestra los movimientos");
    const si = conf.getByRole("button", { name: "Sí, mover la impresora" });
    await esperarFotos(1);
    afirmar(await si.isDisabled(), "se puede mover con la cama ocupada sin decir que está vacía");
    afirmar(llamadas("/api/expulsa_probar", desde).length === 0, "se movió sin confirmar");
    await conf.getByLabel("Ya la revisé: la cama está vacía").check();
    await si.click();
    await bloque.getByText("Movimientos enviados").waitFor({ timeout: 15000 });
    ajuste = null;
    const pruebas = llamadas("/api/expulsa_probar", desde).map((p) => JSON.parse(p.cuerpo));
    afirmar(pruebas.length === 1 && pruebas[0].camaVacia === true && pruebas[0].gcode === movs,
            "pruebas: " + JSON.stringify(pruebas));
    await bloque.getByLabel("Ya la probé con la cama vacía y funcionó").check();
    await bloque.getByLabel("Expulsar sola al terminar cada trabajo").check();
    await bloque.locator('input[type="number"]').fill("12");
    await bloque.getByRole("button", { name: "Guardar" }).click();
    await bloque.getByText("Guardado.").waitFor({ timeout: 10000 });
    const x = (await estado()).printers.find((p) => p.id === nueva.id).expulsa;
    afirmar(x && x.activo && x.probado && x.min === 12 && x.gcode === movs,
            "expulsión guardada: " + JSON.stringify(x));
    afirmar((await estado()).log.some((l) => l.includes(hostil + ": probando la expulsión")), "no se probó");
  });

  await caso("lo que escribe y aprieta el operador sobrevive a los refrescos", async () => {
    // En Ajustes: el área de movimientos y el número de minutos, escritos mientras llegan fotos.
    const ta = pagina.locator("#expulsion textarea").first();
    await ta.click();
    await ta.press("End");
    await pagina.keyboard.type("\nG1 X10");
    await esperarFotos(1);
    await pagina.keyboard.type(" ; a medio");
    await esperarFotos(1);
    await pagina.keyboard.type(" escribir");
    afirmar((await ta.inputValue()).endsWith("G1 X10 ; a medio escribir"), "se perdió lo escrito en el área");
    const num = pagina.locator('#expulsion input[type="number"]').first();
    await num.fill("");
    await num.pressSequentially("4");
    await esperarFotos(1);
    await num.pressSequentially("2");
    await esperarFotos(1);
    afirmar(await num.inputValue() === "42", "minutos: " + (await num.inputValue()));
    afirmar((await ta.inputValue()).endsWith("G1 X10 ; a medio escribir"), "un refresco borró el área");

    // En el taller: la Ender cambia en cada foto, y su dato dice su edad.
    await pagina.goto(base + "/#taller");
    let n = 0;
    ajuste = (j) => {
      n++;
      for (const p of j.printers)
        if (p.nombre === "Ender de la ventana" && (p.estado === "imprimiendo" || p.estado === "pausado")) {
          p.progreso = (n % 90) / 100;
          p.edadMs = 20000;
        }
    };
    const ender = tarjetaDe("Ender de la ventana");
    await ender.locator(".insignia", { hasText: "Imprimiendo" }).waitFor({ timeout: 30000 });
    await ender.getByText("Dato de hace 20 s").waitFor({ timeout: 10000 });
    // Un clic que baja antes de un refresco y sube después.
    const caja = await ender.getByRole("button", { name: "Pausar" }).boundingBox();
    await pagina.mouse.move(caja.x + caja.width / 2, caja.y + caja.height / 2);
    const desde = Date.now();
    const pctAntes = await ender.locator(".porcentaje").textContent();
    await pagina.mouse.down();
    await esperarFotos(1);
    afirmar(await ender.locator(".porcentaje").textContent() !== pctAntes, "la tarjeta no cambió durante el clic");
    await pagina.mouse.up();
    await ender.locator(".insignia", { hasText: "En pausa" }).waitFor({ timeout: 15000 });
    const cmds = llamadas("/api/cmd", desde).map((p) => JSON.parse(p.cuerpo).accion);
    afirmar(cmds.join() === "pausar", "comandos: " + cmds);
    // En pausa no dice a qué hora termina.
    afirmar(!/termina/.test(await ender.locator(".situacion").textContent()), "una pausa dice cuándo termina");

    // El nombre y la lista del panel de edición de otra tarjeta, con la Ender cambiando.
    const voron = tarjetaDe("Voron del fondo");
    await voron.getByRole("button", { name: "Editar" }).click();
    const nombre = voron.locator("input[data-borr=nombre]");
    await nombre.click();
    await nombre.press("Control+A");
    await pagina.keyboard.type("Voron ");
    const pct1 = await ender.locator(".porcentaje").textContent();
    await esperarFotos(1);
    await pagina.keyboard.type("renom");
    await esperarFotos(1);
    await pagina.keyboard.type("brada");
    afirmar(await nombre.inputValue() === "Voron renombrada", "nombre: " + (await nombre.inputValue()));
    afirmar(await ender.locator(".porcentaje").textContent() !== pct1, "las otras tarjetas dejaron de actualizarse");
    const modelo = voron.locator("select[data-borr=modelo]");
    const antes = await modelo.inputValue();
    await modelo.focus();
    await pagina.keyboard.press(antes === "caja" ? "ArrowUp" : "ArrowDown");
    const elegido = await modelo.inputValue();
    afirmar(elegido !== antes, "la flecha no cambió la lista");
    await esperarFotos(2);
    afirmar(await modelo.inputValue() === elegido, "un refresco cambió la lista");
    afirmar(await pagina.evaluate(() => document.activeElement && document.activeElement.dataset.borr === "modelo"),
            "se perdió el foco");
    afirmar(await nombre.inputValue() === "Voron renombrada", "un refresco borró el nombre");
    await voron.getByRole("button", { name: "Cerrar" }).click();
    ajuste = null;
    await ender.getByRole("button", { name: "Reanudar" }).click();
    await ender.locator(".insignia", { hasText: "Imprimiendo" }).waitFor({ timeout: 15000 });
  });

  await caso("primero las que necesitan a alguien, cada una con su razón; el chip las cuenta", async () => {
    ajuste = (j) => {
      for (const p of j.printers) {
        if (p.nombre === "Prusa Mini") { p.estado = "error"; p.err = ""; p.detalle = "Atasco en el extrusor"; }
        if (p.nombre === "Ender de la ventana") p.estado = "pausado";
      }
    };
    await esperarFotos(1);
    const nombres = await pagina.locator("#rejilla article.tarjeta h3.nombre").allTextContents();
    afirmar(nombres[0] === "Prusa Mini", "orden: " + nombres);
    const prusa = tarjetaDe("Prusa Mini");
    afirmar((await prusa.locator(".motivo").textContent()).includes("Con error: Atasco en el extrusor"), "sin razón");
    const ender = tarjetaDe("Ender de la ventana");
    await ender.locator(".insignia", { hasText: "En pausa" }).waitFor();
    afirmar((await ender.locator(".motivo").textContent()).startsWith("En pausa"), "la pausa no dice su razón");
    // Todas las que necesitan a alguien van antes que las demás.
    const necesitan = await pagina.locator("#rejilla article.tarjeta").evaluateAll((els) =>
      els.map((el) => !!el.querySelector(".motivo")));
    afirmar(necesitan.indexOf(false) === -1 || necesitan.lastIndexOf(true) < necesitan.indexOf(false),
            "orden por necesidad: " + necesitan);
    const chip = pagina.locator("#chip");
    afirmar(await chip.evaluate((c) => c.classList.contains("rojo")), "el chip no está en rojo");
    const cuenta = necesitan.filter(Boolean).length;
    afirmar((await chip.textContent()).startsWith(cuenta + " necesita"), "chip: " + (await chip.textContent()));
    ajuste = null;
    await esperarFotos(1);
  });

  await caso("un error de la nube se lee en Mi taller, en español y distinto de una impresora sin conexión", async () => {
    ajuste = (j) => { j.cloudErr = "permission denied for table trabajos"; };
    const caja = pagina.locator("#nube-taller .error");
    await caja.waitFor({ timeout: 10000 });
    const texto = await caja.textContent();
    afirmar(texto.includes("La nube no dio permiso") && !texto.includes("permission") && !texto.includes("Sin conexión"),
            "caja de la nube: " + texto);
    ajuste = null;
    await caja.waitFor({ state: "detached", timeout: 10000 });
  });

  const axeJs = fs.readFileSync(path.join(fuentes, "tests/navegador/node_modules/axe-core/axe.min.js"), "utf8");
  // Las violaciones serias o críticas de axe en la vista de ahora, en claro y en oscuro.
  async function revisarAxe(vista) {
    const malas = [];
    for (const esquema of ["light", "dark"]) {
      await pagina.emulateMedia({ colorScheme: esquema });
      if (!(await pagina.evaluate(() => !!window.axe))) await pagina.addScriptTag({ content: axeJs });
      const v = await pagina.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] }))
        .violations.filter((x) => x.impact === "serious" || x.impact === "critical")
        .map((x) => x.id + " (" + x.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ") + ")"));
      for (const x of v) malas.push(vista + " " + esquema + ": " + x);
    }
    await pagina.emulateMedia({ colorScheme: "light" });
    return malas;
  }

  await caso("accesible: axe sin violaciones serias en claro y oscuro; se maneja con el teclado", async () => {
    const malas = [];
    for (const v of ["taller", "ajustes", "enlazar", "pared"]) {
      await pagina.goto(base + "/#" + v);
      await dormir(v === "enlazar" ? 1500 : 500);
      if (v === "ajustes") await pagina.locator("#registro summary").click();
      malas.push(...await revisarAxe(v));
    }
    afirmar(malas.length === 0, "axe:\n" + malas.join("\n"));
    // Con el teclado: Tab hasta «Pausar» de la Ender y Enter.
    await pagina.goto(base + "/#taller");
    const ender = tarjetaDe("Ender de la ventana");
    await ender.locator(".insignia", { hasText: "Imprimiendo" }).waitFor({ timeout: 30000 });
    await pagina.evaluate(() => document.activeElement && document.activeElement.blur());
    let llegue = false;
    for (let i = 0; i < 120 && !llegue; i++) {
      await pagina.keyboard.press("Tab");
      llegue = await pagina.evaluate(() => {
        const a = document.activeElement;
        return !!a && a.dataset.acc === "pausar" && !!a.closest("article") &&
          a.closest("article").querySelector("h3.nombre").textContent === "Ender de la ventana";
      });
    }
    afirmar(llegue, "Tab no llega a Pausar");
    const desde = Date.now();
    await pagina.keyboard.press("Enter");
    await ender.locator(".insignia", { hasText: "En pausa" }).waitFor({ timeout: 15000 });
    afirmar(llamadas("/api/cmd", desde).length === 1, "Enter no mandó el comando");
    await ender.getByRole("button", { name: "Reanudar" }).click();
    await ender.locator(".insignia", { hasText: "Imprimiendo" }).waitFor({ timeout: 15000 });
    // Menudencias: ícono propio (nada pide /favicon.ico) y el registro en horas de 12.
    afirmar(llamadas("/favicon.ico").length === 0, "se pidió /favicon.ico");
    await pagina.goto(base + "/#ajustes");
    afirmar(/\d:\d{2}:\d{2} [ap]\.\s?m\./.test(await pagina.locator("#log").textContent()), "el registro no va en 12 h");
  });

  await caso("vista de pared: 24 impresoras se leen en 1920x1080, sin botones", async () => {
    const estados = ["imprimiendo", "pausado", "error", "libre", "desconectada", "terminado"];
    ajuste = (j) => {
      const base0 = j.printers;
      j.printers = Array.from({ length: 24 }, (_, i) => Object.assign({}, base0[i % base0.length], {
        id: "pared-" + i, nombre: "Impresora " + (i + 1) + " de la nave con nombre largo", estado: estados[i % 6],
        err: "", progreso: (i * 4) / 100, restante: 3600 + i * 600, camaOcupada: estados[i % 6] === "terminado",
        detalle: "Atasco en el extrusor" }));
    };
    await pagina.goto(base + "/#taller");
    await pagina.getByRole("link", { name: "Vista de pared" }).click();
    await pagina.setViewportSize({ width: 1920, height: 1080 });
    await esperarFotos(1);
    const mos = pagina.locator("#pared .mosaico");
    afirmar(await mos.count() === 24, "mosaicos: " + (await mos.count()));
    const cajas = await mos.evaluateAll((els) => els.map((e) => e.getBoundingClientRect().bottom));
    afirmar(Math.max(...cajas) <= 1080, "no caben en la pantalla: " + Math.max(...cajas));
    const letra = await mos.first().locator(".m-estado").evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
    afirmar(letra >= 28, "estado chico: " + letra);
    afirmar(await pagina.locator("#v-pared button").count() === 0, "la pared tiene botones");
    afirmar(await pagina.locator("header").isHidden(), "la cabecera sigue en la pared");
    await pagina.screenshot({ path: path.join(capturas, "pared.png") });
    ajuste = null;
    await pagina.setViewportSize({ width: 1240, height: 880 });
    await pagina.goto(base + "/#taller");
  });

  await caso("avisos: apagados al empezar; prendidos avisan un fallo y se recuerdan", async () => {
    await pagina.evaluate(() => {
      window.__avisos = [];
      window.Notification = class {
        constructor(t, o) { window.__avisos.push(t + ": " + (o && o.body)); }
        static requestPermission() { return Promise.resolve("granted"); }
      };
      window.Notification.permission = "granted";
    });
    afirmar(!(await pagina.locator("#avisos").isChecked()), "los avisos empiezan prendidos");
    ajuste = (j) => { for (const p of j.printers) if (p.nombre === "Prusa Mini") { p.estado = "error"; p.err = ""; p.detalle = "Atasco"; } };
    await esperarFotos(2);
    afirmar((await pagina.evaluate(() => window.__avisos.length)) === 0, "avisó con los avisos apagados");
    ajuste = null;
    await esperarFotos(1);
    await pagina.locator("#avisos").check();
    ajuste = (j) => { for (const p of j.printers) if (p.nombre === "Prusa Mini") { p.estado = "error"; p.err = ""; p.detalle = "Atasco"; } };
    await esperarFotos(2);
    const vistos = await pagina.evaluate(() => window.__avisos);
    afirmar(vistos.length === 1 && vistos[0] === "Prusa Mini: Falló: Atasco", "avisos: " + JSON.stringify(vistos));
    ajuste = null;
    await pagina.reload();
    afirmar(await pagina.locator("#avisos").isChecked(), "no se recordó el interruptor");
    await pagina.locator("#avisos").uncheck();
  });

  await caso("perfiles de OrcaSlicer: filtro por máquina y guardado al elegir", async () => {
    await pagina.goto(base + "/#ajustes");
    const e = await estado();
    const nueva = e.printers.find((p) => p.nombre === hostil);
    const maq = pagina.locator("#orca-maquina-" + nueva.id);
    await maq.waitFor({ timeout: 15000 });
    // La Voron del demo ya tiene sus perfiles: se ven elegidos.
    const voron = await pagina.locator("#orca-maquina-demo-klipper").inputValue();
    afirmar(voron === e.orca.perfiles["demo-klipper"].maquina, "la Voron no muestra su máquina");
    const ruta = await maq.locator("option", { hasText: "Bambu Lab A1 0.4 nozzle" }).getAttribute("value");
    // La lista de procesos se filtra cuando el puente ya guardó la máquina.
    await Promise.all([pagina.waitForResponse((r) => new URL(r.url()).pathname === "/api/orca"),
                       maq.selectOption(ruta)]);
    await dormir(300);
    const procesos = (await pagina.locator("#orca-proceso-" + nueva.id + " option").allTextContents()).slice(1);
    // Los propios van todos; de los del sistema, los que no dicen máquina o dicen esta.
    const auto = await pagina.evaluate(async () =>
      (await fetch("/api/orca_auto", { headers: { "X-Quobel": "1" } })).json());
    const esperados = auto.procesos.filter((x) => x.tuyo || !x.para || x.para.includes("Bambu Lab A1 0.4 nozzle|"))
      .map((x) => x.nombre);
    afirmar(esperados.length < auto.procesos.length, "ningún proceso queda fuera: la prueba no prueba nada");
    afirmar(JSON.stringify([...procesos].sort()) === JSON.stringify([...esperados].sort()),
            "procesos ofrecidos: " + procesos.join(", ") + "; esperados: " + esperados.join(", "));
    const proc = pagina.locator("#orca-proceso-" + nueva.id);
    const rutaProc = await proc.locator("option", { hasText: /^0\.20mm Standard @BBL A1$/ }).getAttribute("value");
    await proc.selectOption(rutaProc);
    await pagina.waitForFunction(() => document.querySelector("#orca .nota.bien:last-of-type"));
    let guardado = null;
    for (let i = 0; i < 30 && !(guardado && guardado.proceso === rutaProc); i++) {
      await dormir(200);
      guardado = ((await estado()).orca.perfiles || {})[nueva.id];
    }
    afirmar(guardado && guardado.maquina === ruta && guardado.proceso === rutaProc,
            "perfiles guardados: " + JSON.stringify(guardado));
    const voronDespues = ((await estado()).orca.perfiles || {})["demo-klipper"];
    afirmar(voronDespues && voronDespues.maquina === voron, "se perdieron los perfiles de la Voron");
    await capturar("ajustes");
  });

  await caso("la foto se achica a 1280 px y se guarda en JPEG", async () => {
    await pagina.goto(base + "/#taller");
    const png = await pagina.evaluate(() => {
      const c = document.createElement("canvas");
      c.width = 2000; c.height = 1000;
      const g = c.getContext("2d");
      g.fillStyle = "#3a7"; g.fillRect(0, 0, 2000, 1000);
      return c.toDataURL("image/png").split(",")[1];
    });
    const t = tarjetaDe(hostil);
    const [elegir] = await Promise.all([pagina.waitForEvent("filechooser"),
                                        t.getByRole("button", { name: "Foto", exact: true }).click()]);
    await elegir.setFiles({ name: "impresora.png", mimeType: "image/png", buffer: Buffer.from(png, "base64") });
    await t.locator('.foto img[src^="/foto/"]').waitFor({ timeout: 10000 });
    const src = await t.locator(".foto img").getAttribute("src");
    const medida = await pagina.evaluate(async (u) => {
      const r = await fetch(u);
      const b = await createImageBitmap(await r.blob());
      return [r.headers.get("Content-Type"), b.width, b.height];
    }, src);
    afirmar(medida[0] === "image/jpeg" && medida[1] === 1280 && medida[2] === 640, "foto: " + medida);
  });

  await caso("la cámara nunca tiene dos pedidos en vuelo", async () => {
    let enVuelo = 0, maximo = 0, total = 0, fallar = false;
    const jpeg = Buffer.from(await pagina.evaluate(() => {
      const c = document.createElement("canvas");
      c.width = 64; c.height = 48;
      return c.toDataURL("image/jpeg").split(",")[1];
    }), "base64");
    // Una cámara lenta: cada foto tarda más que el intervalo de 3 s.
    // Solo la vista en vivo: la última foto automática de cada tarjeta (ultima=1) va aparte.
    const enVivo = (u) => u.pathname === "/camara" && u.searchParams.get("ultima") !== "1";
    await pagina.route(enVivo, async (ruta) => {
      enVuelo++; total++;
      maximo = Math.max(maximo, enVuelo);
      await dormir(4000);
      enVuelo--;
      if (fallar) await ruta.fulfill({ status: 502, contentType: "application/json", body: '{"error":"La cámara tardó demasiado"}\n' });
      else await ruta.fulfill({ status: 200, contentType: "image/jpeg", body: jpeg });
    });
    const t = tarjetaDe(hostil);
    await t.getByRole("button", { name: "Cámara", exact: true }).click();
    await t.locator(".insignia.vivo").waitFor();
    await dormir(9000);
    afirmar(total >= 2, "pidió " + total + " fotos");
    afirmar(maximo === 1, "hubo " + maximo + " pedidos a la vez");
    fallar = true;
    await t.getByText("La cámara tardó demasiado").waitFor({ timeout: 20000 });
    afirmar(maximo === 1, "hubo " + maximo + " pedidos a la vez al leer el error");
    await t.getByRole("button", { name: "Quitar cámara" }).click();
    await pagina.unroute(enVivo);
  });

  await caso("un código Bambu de 7 caracteres se rechaza antes de llamar", async () => {
    const agregados = [];
    await pagina.route(/\/api\/buscar$/, (r) => r.fulfill({
      status: 200, contentType: "application/json",
      body: JSON.stringify({ encontradas: [{ tipo: "bambu", host: "192.168.7.20", serial: "01S00A000000001",
                                            nombre: "A1 " + hostil, modelo: "cama", equipo: "Bambu Lab A1",
                                            pide: "codigo" }] }) }));
    await pagina.route(/\/api\/agregar$/, (r) => {
      agregados.push(JSON.parse(r.request().postData()));
      return r.fulfill({ status: 400, contentType: "application/json", body: '{"error":"La prueba tardó demasiado"}\n' });
    });
    await pagina.goto(base + "/#enlazar");
    await pagina.getByRole("button", { name: "Buscar otra vez" }).click();
    await pagina.locator("#enl-titulo", { hasText: "Encontré 1 impresora" }).waitFor({ timeout: 15000 });
    afirmar(await pagina.locator('img[src="x"]').count() === 0 && alertas === 0, "nombre encontrado interpretado");
    await capturar("enlazar");
    await pagina.getByRole("button", { name: "Enlazar esta" }).click();
    await pagina.fill("#enl-campo", "ABC1234");
    await pagina.press("#enl-campo", "Enter");
    await pagina.getByText("El código de acceso tiene 8 letras o números").waitFor();
    afirmar(agregados.length === 0, "llamó a agregar con un código de 7");
    await pagina.fill("#enl-campo", "ABC12345");
    await pagina.getByRole("button", { name: "Conectar" }).click();
    await pagina.locator(".encontrada .nota.mal", { hasText: "La prueba tardó demasiado" }).waitFor({ timeout: 5000 });
    afirmar(agregados.length === 1 && agregados[0].key === "ABC12345" && agregados[0].tipo === "bambu" &&
            agregados[0].serial === "01S00A000000001", "agregar: " + JSON.stringify(agregados));
    await pagina.unroute(/\/api\/buscar$/);
    await pagina.unroute(/\/api\/agregar$/);
  });

  await caso("editar: renombrar, y quitar solo tras confirmar", async () => {
    await pagina.goto(base + "/#taller");
    let t = tarjetaDe(hostil);
    await t.getByRole("button", { name: "Editar" }).click();
    // Un nombre de más de 40 caracteres no cabe en el campo.
    afirmar(await t.locator("input[data-borr=nombre]").getAttribute("maxlength") === "40", "sin tope de 40");
    await t.locator("input[data-borr=nombre]").fill("Klipper de repuesto");
    await t.locator("select[data-borr=modelo]").selectOption("cama");
    await t.getByRole("button", { name: "Guardar" }).click();
    t = tarjetaDe("Klipper de repuesto");
    await t.waitFor({ timeout: 10000 });
    await t.getByRole("button", { name: "Editar" }).click();
    await t.getByRole("button", { name: "Quitar impresora" }).click();
    await t.locator(".confirmar").waitFor();
    await t.getByRole("button", { name: "No", exact: true }).click();
    await t.locator(".confirmar").waitFor({ state: "detached" });
    afirmar((await estado()).printers.some((p) => p.nombre === "Klipper de repuesto"), "se quitó sin confirmar");
    await t.getByRole("button", { name: "Quitar impresora" }).click();
    await t.getByRole("button", { name: "Sí, quitar" }).click();
    await t.waitFor({ state: "detached", timeout: 10000 });
    const p = (await estado()).printers;
    afirmar(!p.some((x) => x.nombre === "Klipper de repuesto") && p.length === 4, "impresoras: " + p.map((x) => x.nombre));
  });

  await caso("cada tarjeta con cámara muestra la última foto automática y su edad", async () => {
    await pagina.goto(base + "/#taller");
    const ender = tarjetaDe("Ender de la ventana");
    const img = ender.locator('.foto img[src*="ultima=1"]');
    await img.waitFor({ timeout: 30000 });
    await pagina.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle(), { timeout: 10000 });
    afirmar(/^Foto hace /.test(await ender.locator(".edad-foto").textContent()), "sin edad de la foto");
    // La cámara simulada de la Bambu da un JPEG que Chromium sabe mostrar.
    const bambu = tarjetaDe("Bambu del rincón").locator('.foto img[src*="ultima=1"]');
    await bambu.waitFor({ timeout: 30000 });
    await pagina.waitForFunction((el) => el.complete && el.naturalWidth === 64, await bambu.elementHandle(), { timeout: 10000 });
    // Un envío largo dice en qué paso va.
    ajuste = (j) => { for (const p of j.printers) if (p.nombre === "Voron del fondo") Object.assign(p, { paso: "subiendo", pasoTam: 1073741824, pasoMs: 75000 }); };
    const paso = tarjetaDe("Voron del fondo").locator(".paso");
    await paso.waitFor({ timeout: 10000 });
    const texto = await paso.textContent();
    afirmar(texto.startsWith("Subiendo a la impresora (1,024 MB), 1 min"), "paso: " + texto);
    ajuste = null;
    await capturar("taller-fotos");
  });

  await caso("con el puente parado queda la última vista, un aviso y ningún error", async () => {
    await pagina.goto(base + "/#taller");
    await tarjetaDe("Prusa Mini").waitFor({ timeout: 10000 });
    const antes = await pagina.locator("article.tarjeta").count();
    const errores = await pagina.locator(".error:visible").count();
    await pagina.evaluate(() => fetch("/api/salir", { method: "POST", headers: { "X-Quobel": "1" } }));
    await pagina.locator("#aviso:visible", { hasText: "Se perdió la conexión con el puente" }).waitFor({ timeout: 10000 });
    afirmar(await pagina.locator("article.tarjeta").count() === antes, "se borraron las tarjetas");
    afirmar(await pagina.locator(".error:visible").count() === errores, "apareció una caja de error");
    // Lo viejo no parece vivo: chip gris, cada tarjeta dice desde cuándo y sus botones esperan.
    await pagina.locator("#chip.gris", { hasText: "Sin respuesta del puente" }).waitFor({ timeout: 5000 });
    afirmar(await pagina.locator("article.tarjeta .edad", { hasText: "Sin noticias del puente desde las" }).count() === antes,
            "las tarjetas no dicen desde cuándo");
    afirmar(await pagina.locator("article.tarjeta button:not([disabled])").count() === 0, "quedaron botones vivos");
    await pagina.screenshot({ path: path.join(capturas, "sin-puente.png"), fullPage: true });
  });

  // Con el puente ya parado: el reloj falso vale para todo el contexto, y aquí cada llamada la
  // contesta la prueba.
  await caso("la espera del permiso de OctoPrint termina a los 5 minutos", async () => {
    const json = (r, obj) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(obj) });
    let vistas = 0, agregados = 0;
    await pagina.unroute(/\/api\/estado$/);
    await pagina.route((u) => u.pathname === "/", (r) => r.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html }));
    await pagina.route(/\/api\/estado$/, (r) => json(r, { user: null, cloudErr: "", log: [], printers: [], orca: {}, plantillas: {} }));
    await pagina.route(/\/api\/buscar$/, (r) => json(r, { encontradas: [
      { tipo: "octoprint", host: "192.168.7.30:80", nombre: "OctoPrint del rincón", modelo: "cama", pide: "permitir" }] }));
    await pagina.route(/\/api\/octo_pedir$/, (r) => json(r, { token: "tok-123456" }));
    await pagina.route(/\/api\/octo_ver$/, (r) => { vistas++; return json(r, { key: "", listo: false }); });
    await pagina.route(/\/api\/agregar$/, (r) => { agregados++; return json(r, { ok: 1, estado: "libre" }); });
    await pagina.clock.install();
    await pagina.goto("about:blank");
    await pagina.goto(base + "/#enlazar");
    await pagina.getByRole("button", { name: "Enlazar esta" }).click();
    await pagina.getByRole("button", { name: "Conectar" }).click();
    await pagina.getByText("Esperando que presiones «Permitir»").waitFor();
    await pagina.clock.runFor(4100);
    // La respuesta la da esta prueba en su propio proceso: puede llegar un poco después.
    for (let i = 0; i < 50 && vistas < 1; i++) {
      await new Promise((r) => setTimeout(r, 100));
      await pagina.clock.runFor(500);
    }
    afirmar(vistas >= 1, "no preguntó a OctoPrint");
    await pagina.clock.fastForward(300000);
    await pagina.clock.runFor(4100);
    await pagina.getByText("OctoPrint no contestó en 5 minutos").waitFor({ timeout: 5000 });
    const antes = vistas;
    await pagina.clock.runFor(10000);
    afirmar(vistas === antes, "siguió preguntando después de rendirse");
    afirmar(agregados === 0, "agregó sin permiso");
  });
}

try {
  await principal();
} catch (e) {
  fallas.push("arranque");
  console.log("FALLA  arranque: " + (e && e.stack ? e.stack : e));
  if (demo) console.log(demo.salida());
} finally {
  if (navegador) await navegador.close().catch(() => {});
  for (const h of hijos) if (h.exitCode === null) h.kill("SIGINT");
  await dormir(1500);
  for (const h of hijos) if (h.exitCode === null) h.kill("SIGKILL");
  fs.rmSync(tmp, { recursive: true, force: true });
}
if (fallas.length) {
  console.log(fallas.length + " fallaron: " + fallas.join("; "));
  process.exit(1);
}
console.log("Todo bien. Capturas en " + capturas);
