// For Reroder's tests only, on a shell of their own: a session starts in the overview, where no window
// has the focus; leave it, so that a newly mapped window gets the focus as on a desktop in use.
const Main = imports.ui.main;

class Extension {
    enable() {
        if (Main.layoutManager._startingUp) {
            this._id = Main.layoutManager.connect('startup-complete', () => Main.overview.hide());
        } else {
            Main.overview.hide();
        }
    }

    disable() {
        if (this._id) Main.layoutManager.disconnect(this._id);
        this._id = 0;
    }
}

function init() {
    return new Extension();
}
