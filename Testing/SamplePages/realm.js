// Commands to the launcher. qvapp.sendMessage reaches it when its script
// object is there; links send theirs as "patcher:" addresses.
function send(text) {
  if (window.qvapp) qvapp.sendMessage("PatcherCommand", [text]);
}
