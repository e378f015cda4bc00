// Page language: the page twin of the shell's language mapping, the current page language and its listeners.

const LANGUAGES = ["en", "de", "es", "fr", "it", "nb", "nl", "pl"];

function normalizeLanguage(tag) {
  if (!tag) return "en";
  let primary = String(tag).toLowerCase().split(/[-_]/)[0];
  if (primary === "no" || primary === "nn") primary = "nb";
  return LANGUAGES.includes(primary) ? primary : "en";
}

let currentLanguage = window.__tolvoDesktopLanguage ? normalizeLanguage(window.__tolvoDesktopLanguage) : undefined;
const languageListeners = [];
let lastReportedLanguage;

function pageLanguage() {
  return currentLanguage || normalizeLanguage(navigator.language);
}

function onPageLanguageChange(listener) {
  languageListeners.push(listener);
}

function whenDocumentElement(callback) {
  if (document.documentElement) {
    callback(document.documentElement);
    return;
  }
  const observer = new MutationObserver(() => {
    if (!document.documentElement) return;
    observer.disconnect();
    callback(document.documentElement);
  });
  observer.observe(document, { childList: true });
}

// Only later changes of the html element's lang are reported; the parsed value makes no mutation record.
function watchHtmlLanguage(report) {
  const observer = new MutationObserver((records) => {
    const html = document.documentElement;
    if (!html || !records.some((record) => record.target === html)) return;
    const language = normalizeLanguage(html.getAttribute("lang") || "en");
    if (language === lastReportedLanguage) return;
    lastReportedLanguage = language;
    report(language);
    if (language !== currentLanguage) {
      currentLanguage = language;
      for (const listener of languageListeners) listener(language);
    }
  });
  observer.observe(document, { attributes: true, attributeFilter: ["lang"], subtree: true });
}
