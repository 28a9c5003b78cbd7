// The account of a realm that runs a demo. The pages a launcher may show
// first (New, the news, Paid) load this file; a realm that signs its demo
// account in by itself writes `realmAccount = {user: ..., password: ...}`
// into its copy while it wants a sign-in, and realm.js then fills the
// launcher's fields and presses Login once the page has loaded.
var realmAccount;
