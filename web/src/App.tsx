export const PRODUCT_NAME = 'Zelvo Control Voduro';

export function App() {
  return (
    <main>
      <h1>{PRODUCT_NAME}</h1>
    </main>
  );
}
