// Loaded into KWin by Reroder: reports the PID of the active window's owner (0 for none) at once and on
// every activation, to the object Reroder owns on the session bus. KWin 6 names the signal and the
// property for windows, KWin 5 for clients; whichever this KWin has is used.
var service = "@SERVICE@";
var path = "@PATH@";
var iface = "@INTERFACE@";

function report(window) {
    callDBus(service, path, iface, "Report", window && window.pid > 0 ? window.pid : 0);
}

if (workspace.windowActivated !== undefined) {
    workspace.windowActivated.connect(report);
    report(workspace.activeWindow);
} else {
    workspace.clientActivated.connect(report);
    report(workspace.activeClient);
}
