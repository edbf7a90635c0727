import { useEffect, useState } from 'react';

function browserLocale(): string {
  return (typeof navigator !== 'undefined' && navigator.language) || 'en-US';
}

/** The browser's own locale, following its announced language changes. */
export function useBrowserLocale(): string {
  const [locale, setLocale] = useState(browserLocale);
  useEffect(() => {
    const onChange = () => setLocale(browserLocale());
    window.addEventListener('languagechange', onChange);
    return () => window.removeEventListener('languagechange', onChange);
  }, []);
  return locale;
}

/** German pages use German dates; otherwise the browser's locale. */
export function dateLocaleFor(language: string, browser: string): string {
  return language === 'de' ? 'de-DE' : browser;
}
