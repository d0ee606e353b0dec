// For Reroder's tests only, on a shell of their own: a session starts in the overview, where no window
// has the focus; leave it, so that a newly mapped window gets the focus as on a desktop in use. The
// extension is enabled before the overview has gone (at the end of start-up, after its animation), so
// it says when it has in the file RERODER_TEST_SHELL_READY names: a window mapped earlier may not get
// the focus.
const GLib = imports.gi.GLib;
const Main = imports.ui.main;

class Extension {
    enable() {
        if (Main.layoutManager._startingUp) {
            this._startupId = Main.layoutManager.connect('startup-complete', () => this._leaveOverview());
        } else {
            this._leaveOverview();
        }
    }

    disable() {
        if (this._startupId) Main.layoutManager.disconnect(this._startupId);
        if (this._hiddenId) Main.overview.disconnect(this._hiddenId);
        this._startupId = 0;
        this._hiddenId = 0;
    }

    _leaveOverview() {
        if (!Main.overview.visible) {
            this._ready();
            return;
        }
        this._hiddenId = Main.overview.connect('hidden', () => this._ready());
        Main.overview.hide();
    }

    _ready() {
        const path = GLib.getenv('RERODER_TEST_SHELL_READY');
        if (path) GLib.file_set_contents(path, 'ready\n');
    }
}

function init() {
    return new Extension();
}
