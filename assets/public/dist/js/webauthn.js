// Passkeys in the browser: the server's options JSON in, the credential's JSON out, through the
// browser's own parse…FromJSON and toJSON so that no base64url is handled here.
export function passkeysSupported() {
  return typeof PublicKeyCredential === "function" && typeof PublicKeyCredential.parseCreationOptionsFromJSON === "function";
}

// A new passkey for {publicKey: PublicKeyCredentialCreationOptionsJSON}.
export async function createPasskey(options) {
  const credential = await navigator.credentials.create({ publicKey: PublicKeyCredential.parseCreationOptionsFromJSON(options.publicKey) });
  return credential.toJSON();
}

// An assertion for {publicKey: PublicKeyCredentialRequestOptionsJSON}.
export async function usePasskey(options) {
  const credential = await navigator.credentials.get({ publicKey: PublicKeyCredential.parseRequestOptionsFromJSON(options.publicKey) });
  return credential.toJSON();
}
