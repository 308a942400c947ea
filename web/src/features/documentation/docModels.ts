export interface DocModel {
  id: string;
  name: string;
  oneLiner: string;
}

export const DOC_MODELS: readonly DocModel[] = [
  {
    id: 'brava',
    name: 'Zelvo-Brava',
    oneLiner:
      'The full-featured show and prop controller: 8 outputs, 2 trigger inputs, stereo sound, DMX stage lighting, and Zelvo Mesh.',
  },
  {
    id: 'torvi',
    name: 'Zelvo-Torvi',
    oneLiner:
      'The Brava platform for motor-driven props: speed-controlled DC motor drive with a home-switch return, plus two outputs, triggers, and sound.',
  },
  {
    id: 'varlo',
    name: 'Zelvo-Varlo',
    oneLiner: 'Weather-sealed prop control for rain, fog machines, and hose-downs.',
  },
  {
    id: 'lumo',
    name: 'Zelvo-Lumo',
    oneLiner:
      'One prop, done simply: one output, one trigger, and sound in a 2.5" × 2.5" box — program your show right on the box; app control coming soon.',
  },
  {
    id: 'nixel',
    name: 'Zelvo-Nixel',
    oneLiner: 'A bare ESP32-S3 nixeling board you drive from a USB-C serial console — not the Zelvo app.',
  },
];
