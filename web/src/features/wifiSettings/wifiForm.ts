// The WiFi tab's form: which mode is shown and what is typed, seeded from the
// controller's config whenever a new one arrives. A field the user changed
// keeps what was typed until a config holds that same value: a config stored
// by the WiFi switch or read back from the controller never overwrites a name
// or password being entered.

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
  /** The seeded fields the user changed since a config last held their value. */
  edited: readonly SeededField[];
}

export type SeededField = 'mode' | 'ssid' | 'password' | 'apSsid' | 'apPassword';

export const INITIAL_WIFI_FORM: WifiForm = {
  mode: 'station',
  ssid: '',
  password: '',
  passwordVisible: false,
  apSsid: '',
  apPassword: '',
  apPasswordVisible: false,
  edited: [],
};

export type WifiFormAction =
  | { type: 'setMode'; mode: WifiMode }
  | { type: 'setSsid' | 'setPassword' | 'setApSsid' | 'setApPassword'; value: string }
  | { type: 'togglePasswordVisible' | 'toggleApPasswordVisible' }
  | { type: 'seedFromInfo'; config: WifiConfig };

const asText = (value: unknown) => (value === undefined || value === null ? '' : String(value));

function seededValues(config: WifiConfig): Partial<Pick<WifiForm, SeededField>> {
  const ssid = asText(config.ssid);
  const password = asText(config.password);
  if (config.type === 'ap') return { mode: 'ap', ssid, password, apSsid: ssid, apPassword: '' };
  if (config.type === 'station') return { mode: 'station', ssid, password };
  return { ssid, password };
}

export function seedFromInfo(form: WifiForm, config: WifiConfig): WifiForm {
  const next: WifiForm = { ...form };
  const values = seededValues(config);
  const fields = Object.keys(values) as SeededField[];
  const kept = fields.filter((field) => form.edited.includes(field) && form[field] !== values[field]);
  for (const field of fields) if (!kept.includes(field)) Object.assign(next, { [field]: values[field] });
  next.edited = [...form.edited.filter((field) => !fields.includes(field)), ...kept];
  return next;
}

const edited = (form: WifiForm, field: SeededField, changes: Partial<WifiForm>): WifiForm => ({
  ...form,
  ...changes,
  edited: form.edited.includes(field) ? form.edited : [...form.edited, field],
});

export function wifiFormReducer(form: WifiForm, action: WifiFormAction): WifiForm {
  switch (action.type) {
    case 'setMode':
      return edited(form, 'mode', { mode: action.mode });
    case 'setSsid':
      return edited(form, 'ssid', { ssid: action.value });
    case 'setPassword':
      return edited(form, 'password', { password: action.value });
    case 'setApSsid':
      return edited(form, 'apSsid', { apSsid: action.value });
    case 'setApPassword':
      return edited(form, 'apPassword', { apPassword: action.value });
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
