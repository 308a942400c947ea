// The WiFi tab's form: which mode is shown and what is typed, seeded from the
// controller's config whenever a new one arrives.

import type { WifiConfig } from '../../model/wifi';

export type WifiMode = 'station' | 'ap';

export interface WifiForm {
  mode: WifiMode;
  ssid: string;
  password: string;
  passwordVisible: boolean;
  apSsid: string;
  apPassword: string;
  apPasswordVisible: boolean;
}

export const INITIAL_WIFI_FORM: WifiForm = {
  mode: 'station',
  ssid: '',
  password: '',
  passwordVisible: false,
  apSsid: '',
  apPassword: '',
  apPasswordVisible: false,
};

export type WifiFormAction =
  | { type: 'setMode'; mode: WifiMode }
  | { type: 'setSsid' | 'setPassword' | 'setApSsid' | 'setApPassword'; value: string }
  | { type: 'togglePasswordVisible' | 'toggleApPasswordVisible' }
  | { type: 'seedFromInfo'; config: WifiConfig };

const asText = (value: unknown) => (value === undefined || value === null ? '' : String(value));

export function seedFromInfo(form: WifiForm, config: WifiConfig): WifiForm {
  const ssid = asText(config.ssid);
  const password = asText(config.password);
  if (config.type === 'ap') return { ...form, mode: 'ap', ssid, password, apSsid: ssid, apPassword: '' };
  if (config.type === 'station') return { ...form, mode: 'station', ssid, password };
  return { ...form, ssid, password };
}

export function wifiFormReducer(form: WifiForm, action: WifiFormAction): WifiForm {
  switch (action.type) {
    case 'setMode':
      return { ...form, mode: action.mode };
    case 'setSsid':
      return { ...form, ssid: action.value };
    case 'setPassword':
      return { ...form, password: action.value };
    case 'setApSsid':
      return { ...form, apSsid: action.value };
    case 'setApPassword':
      return { ...form, apPassword: action.value };
    case 'togglePasswordVisible':
      return { ...form, passwordVisible: !form.passwordVisible };
    case 'toggleApPasswordVisible':
      return { ...form, apPasswordVisible: !form.apPasswordVisible };
    case 'seedFromInfo':
      return seedFromInfo(form, action.config);
    default:
      return form;
  }
}
