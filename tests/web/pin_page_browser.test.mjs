// The PIN page in a real browser (Debian's chromium through playwright-core): layout, fields, texts in the six
// languages, theme from local storage, fonts and icon actually loaded. Runs in its own network namespace.
// PIN_PAGE_SCREENSHOT_DIR, when set, receives one screenshot per theme.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { startServer, stopServer } from "./socketio_harness.mjs";

const SERVER = process.env.WEB_CONTROL_TEST_SERVER;
const PIN = "123456";
// Generous: a 2-core CI machine busy with other tests starts chromium slowly.
const BROWSER_TIMEOUT_MS = 60000;

const TEXTS = {
  fr: { title: "Accès protégé", placeholder: "Ton prénom", button: "Continuer", wrong: "Code incorrect, réessaie.",
    subtitle: "Entre ton prénom et le code affiché sur l'ordinateur de contrôle" },
  en: { title: "Protected access", placeholder: "Your first name", button: "Continue", wrong: "Incorrect code, try again.",
    subtitle: "Enter your first name and the code shown on the control computer" },
  es: { title: "Acceso protegido", placeholder: "Tu nombre", button: "Continuar", wrong: "Código incorrecto, inténtalo de nuevo.",
    subtitle: "Introduce tu nombre y el código mostrado en el ordenador de control" },
  de: { title: "Geschützter Zugang", placeholder: "Dein Vorname", button: "Weiter", wrong: "Falscher Code, versuche es erneut.",
    subtitle: "Gib deinen Vornamen und den auf dem Steuerungscomputer angezeigten Code ein" },
  pt: { title: "Acesso protegido", placeholder: "Seu nome", button: "Continuar", wrong: "Código incorreto, tente novamente.",
    subtitle: "Digite seu nome e o código exibido no computador de controle" },
  ko: { title: "보호된 접속", placeholder: "이름", button: "계속", wrong: "코드가 올바르지 않아요. 다시 시도하세요.",
    subtitle: "이름과 제어용 컴퓨터에 표시된 코드를 입력하세요" },
};
const THEMES = {
  dark: { page: "rgb(11, 11, 13)", card: "rgb(17, 17, 19)", text: "rgb(237, 237, 239)", stop: "rgb(229, 83, 75)" },
  light: { page: "rgb(250, 249, 246)", card: "rgb(255, 255, 255)", text: "rgb(24, 23, 20)", stop: "rgb(201, 59, 50)" },
};
const STATIC_FILES = [
  ["/static/logo.png", "image/png"],
  ["/static/socket.io.min.js", "application/javascript; charset=utf-8"],
  ["/static/jspdf.umd.min.js", "application/javascript; charset=utf-8"],
  ["/static/fonts/bebas-neue-400.woff2", "font/woff2"],
  ...[400, 500, 600, 700].map((w) => [`/static/fonts/barlow-semi-condensed-${w}.woff2`, "font/woff2"]),
];

// The browser we test against is the system's; one is never downloaded.
function chromiumOnPath() {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("chromium not found on PATH (scripts/bootstrap installs it)");
}

const servers = {};
let browser;

before(async () => {
  let port = 8765;
  for (const lang of Object.keys(TEXTS)) {
    servers[lang] = await startServer(SERVER, ["--port", String(port++), "--lang", lang]);
  }
  browser = await chromium.launch({ executablePath: chromiumOnPath(), timeout: BROWSER_TIMEOUT_MS });
});
after(async () => {
  await browser?.close();
  for (const server of Object.values(servers)) assert.equal(await stopServer(server), 0);
});

// A fresh page (own cookies and local storage) with "tovo-theme" set before any page script runs.
async function openPage({ lang = "fr", theme, width = 1024, height = 768 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  context.setDefaultTimeout(BROWSER_TIMEOUT_MS);
  if (theme !== undefined) {
    await context.addInitScript((value) => localStorage.setItem("tovo-theme", value), theme);
  }
  const page = await context.newPage();
  const failures = [];
  page.on("response", (response) => {
    if (response.status() >= 400) failures.push(`${response.status()} ${response.url()}`);
  });
  page.on("pageerror", (error) => failures.push(String(error)));
  const fetched = [];
  page.on("requestfinished", (request) => fetched.push(new URL(request.url()).pathname));
  await page.goto(`http://127.0.0.1:${servers[lang].port}/pin`, { waitUntil: "load" });
  await page.evaluate(() => document.fonts.ready);
  return { page, context, failures, fetched };
}

function box(page, selector) {
  return page.locator(selector).evaluate((element) => {
    const r = element.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
  });
}

function style(page, selector, property) {
  return page.locator(selector).evaluate((element, name) => getComputedStyle(element)[name], property);
}

test("layout: a centred card at most 320 px wide, title, subtitle, the two fields, the button", async () => {
  for (const { width, height } of [{ width: 1024, height: 768 }, { width: 360, height: 640 }]) {
    const { page, context, failures } = await openPage({ width, height });
    try {
      const card = await box(page, ".card");
      assert.ok(card.width <= 320 && card.width >= Math.min(320, width - 64), `card width ${card.width} at ${width}`);
      assert.ok(Math.abs((card.left + card.right) / 2 - width / 2) <= 1, `card centred horizontally at ${width}`);
      assert.ok(Math.abs((card.top + card.bottom) / 2 - height / 2) <= 1, `card centred vertically at ${height}`);
      const order = [];
      for (const selector of ["h1", "p.subtitle", "input[name=name]", "input[name=pin]", "button[type=submit]"]) {
        const b = await box(page, selector);
        assert.ok(b.left >= card.left && b.right <= card.right && b.bottom <= card.bottom, `${selector} inside the card`);
        order.push(b);
      }
      for (let i = 1; i < order.length; i++) assert.ok(order[i].top >= order[i - 1].bottom, "stacked top to bottom");
      assert.equal(await page.locator(".error").count(), 0, "no error on a plain GET");
      assert.deepEqual(failures, []);
    } finally {
      await context.close();
    }
  }
});

test("fields: name and pin as the form needs them; the pin field takes digits only and has the focus", async () => {
  const { page, context } = await openPage();
  try {
    const form = page.locator("form");
    assert.equal(await form.getAttribute("method"), "post");
    assert.equal(await form.getAttribute("action"), "/pin");
    const name = page.locator("input[name=name]");
    assert.equal(await name.getAttribute("type"), "text");
    assert.equal(await name.getAttribute("placeholder"), "Ton prénom");
    assert.equal(await name.getAttribute("maxlength"), "40");
    assert.equal(await name.getAttribute("autocomplete"), "off");
    assert.equal(await name.inputValue(), "");
    const pin = page.locator("input[name=pin]");
    assert.equal(await pin.getAttribute("inputmode"), "numeric");
    assert.equal(await pin.getAttribute("maxlength"), "6");
    assert.equal(await pin.getAttribute("autocomplete"), "off");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "pin");
    assert.ok(parseFloat(await style(page, "input[name=pin]", "fontSize")) >= 28, "large digits");
    assert.ok(parseFloat(await style(page, "input[name=pin]", "letterSpacing")) >= 6, "spaced digits");
    await page.keyboard.type("12ab345678");
    assert.equal(await pin.inputValue(), "123456", "letters dropped, six digits at most");
    await name.fill("x".repeat(50));
    assert.equal((await name.inputValue()).length, 40);
  } finally {
    await context.close();
  }
});

test("a wrong PIN shows the error in the stop colour under the form, the name pre-filled; the right one leaves the page (one screenshot per theme)", async () => {
  for (const theme of ["dark", "light"]) {
    const { page, context } = await openPage({ theme });
    try {
      await page.locator("input[name=name]").fill("Zoé <b>");
      await page.locator("input[name=pin]").fill("000000");
      await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.locator("button[type=submit]").click()]);
      assert.equal(await page.locator(".error").innerText(), TEXTS.fr.wrong);
      assert.equal(await style(page, ".error", "color"), THEMES[theme].stop);
      const form = await box(page, "form");
      const error = await box(page, ".error");
      const card = await box(page, ".card");
      assert.ok(error.top >= form.bottom && error.bottom <= card.bottom, "error under the form, inside the card");
      assert.equal(await page.locator("input[name=name]").inputValue(), "Zoé <b>");
      assert.equal(await page.locator("input[name=pin]").inputValue(), "");
      assert.equal(await page.title(), "Code d'accès");
      const shots = process.env.PIN_PAGE_SCREENSHOT_DIR;
      if (shots) {
        fs.mkdirSync(shots, { recursive: true });
        await page.locator("input[name=pin]").fill("1234");
        await page.screenshot({ path: path.join(shots, `pin_page_${theme}.png`) });
      }

      await page.locator("input[name=pin]").fill(PIN);
      await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.locator("button[type=submit]").click()]);
      assert.equal(new URL(page.url()).pathname, "/");
    } finally {
      await context.close();
    }
  }
});

test("texts: the server language's texts, the tab title \"Code d'accès\" in every language", async () => {
  for (const [lang, texts] of Object.entries(TEXTS)) {
    const { page, context, failures } = await openPage({ lang });
    try {
      assert.equal(await page.title(), "Code d'accès", lang);
      assert.equal(await page.locator("html").getAttribute("lang"), lang);
      assert.equal(await page.locator("h1").innerText(), texts.title);
      assert.equal(await page.locator("p.subtitle").innerText(), texts.subtitle);
      assert.equal(await page.locator("input[name=name]").getAttribute("placeholder"), texts.placeholder);
      assert.equal(await page.locator("button[type=submit]").innerText(), texts.button);
      assert.deepEqual(failures, [], lang);
    } finally {
      await context.close();
    }
  }
});

test("theme: \"light\" in tovo-theme gives the light theme, anything else the dark one", async () => {
  const cases = [[undefined, "dark"], ["dark", "dark"], ["light", "light"], ["LIGHT", "dark"], ["blue", "dark"]];
  for (const [stored, expected] of cases) {
    const { page, context } = await openPage({ theme: stored });
    try {
      const colours = THEMES[expected];
      assert.equal(await style(page, "body", "backgroundColor"), colours.page, `stored ${stored}`);
      assert.equal(await style(page, ".card", "backgroundColor"), colours.card, `stored ${stored}`);
      assert.equal(await style(page, "h1", "color"), colours.text, `stored ${stored}`);
    } finally {
      await context.close();
    }
  }
});

test("fonts: Bebas Neue and Barlow Semi Condensed come from /static/fonts and are in use", async () => {
  const { page, context, failures, fetched } = await openPage();
  try {
    assert.deepEqual(fetched.filter((p) => p.startsWith("/static/fonts/")).sort(), [
      "/static/fonts/barlow-semi-condensed-400.woff2", "/static/fonts/barlow-semi-condensed-600.woff2",
      "/static/fonts/bebas-neue-400.woff2"]);
    const faces = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family.replaceAll('"', "")} ${f.weight}`));
    assert.deepEqual(faces.sort(), ["Barlow Semi Condensed 400", "Barlow Semi Condensed 600", "Bebas Neue 100 900"]);
    assert.match(await style(page, "h1", "fontFamily"), /^"?Bebas Neue"?/);
    assert.match(await style(page, "button", "fontFamily"), /^"?Bebas Neue"?/);
    assert.match(await style(page, "p.subtitle", "fontFamily"), /^"?Barlow Semi Condensed"?/);
    assert.match(await style(page, "input[name=pin]", "fontFamily"), /^"?Barlow Semi Condensed"?/);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test("icon and static files: the page's icon links name /static/logo.png; every shipped file answers 200", async () => {
  const { page, context } = await openPage();
  try {
    for (const rel of ["icon", "apple-touch-icon"]) {
      assert.equal(await page.locator(`link[rel="${rel}"]`).getAttribute("href"), "/static/logo.png");
    }
    const answers = await page.evaluate(async (files) => Promise.all(files.map(async ([url]) => {
      const response = await fetch(url);
      return [url, response.status, response.headers.get("content-type"), (await response.arrayBuffer()).byteLength];
    })), STATIC_FILES);
    for (const [[url, type], [, status, contentType, size]] of STATIC_FILES.map((f, i) => [f, answers[i]])) {
      assert.equal(status, 200, url);
      assert.equal(contentType, type, url);
      assert.ok(size > 1000, `${url} has content`);
    }
    const logo = await page.evaluate(() => new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve([image.naturalWidth, image.naturalHeight]);
      image.onerror = () => resolve(null);
      image.src = "/static/logo.png";
    }));
    assert.deepEqual(logo, [256, 256]);
    await page.addScriptTag({ url: "/static/jspdf.umd.min.js" });
    assert.equal(await page.evaluate(() => typeof window.jspdf.jsPDF), "function", "the served PDF writer runs");
  } finally {
    await context.close();
  }
});
