// Build settings of this dashboard; the hosts come from the CMake cache
// (PULSEVANE_API_HOST, PULSEVANE_WEB_HOST) and the version from the program's
// build (PULSEVANE_VERSION, else the project's) through Vite's `define`.
declare const __PULSEVANE_API_HOST__: string;
declare const __PULSEVANE_WEB_HOST__: string;
declare const __PULSEVANE_VERSION__: string;

export const APP_VERSION = typeof __PULSEVANE_VERSION__ === 'string' ? __PULSEVANE_VERSION__ : '0';
export const PRODUCT_NAME = 'PulseVane';

const apiHost = typeof __PULSEVANE_API_HOST__ === 'string' ? __PULSEVANE_API_HOST__ : 'api.pulsevane.example';
const webHost = typeof __PULSEVANE_WEB_HOST__ === 'string' ? __PULSEVANE_WEB_HOST__ : 'www.pulsevane.example';

export const VERSION_CHECK_URL = `https://${apiHost}/version/1?ver=${APP_VERSION}`;
export const FEEDBACK_URL = `https://${apiHost}/feedback/1`;
export const WEB_SITE_URL = `https://${webHost}/`;
