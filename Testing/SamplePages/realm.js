// Commands to the launcher. qvapp.sendMessage reaches it when its script
// object is there; links send theirs as "patcher:" addresses.
function send(text) {
  if (window.qvapp) qvapp.sendMessage("PatcherCommand", [text]);
}

// A realm that runs a demo offers its account (account.js): two and a half
// seconds after the page loads, the page fills the launcher's fields and
// presses Login, so the page is seen first (and in a window snapshot,
// written at most once a second). The password never goes into an address.
window.addEventListener("load", function () {
  if (!window.realmAccount) return;
  var name = document.getElementById("name");
  if (name) name.value = realmAccount.user;
  setTimeout(function () {
    send("LoginComplete@" + realmAccount.user + "," + realmAccount.password);
    send("RegistrationComplete");
  }, 2500);
});
