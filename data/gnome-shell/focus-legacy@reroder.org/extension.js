// Exports the PID of the focused window's owner (0 for none) on the shell's session bus connection, as
// property FocusedPid and signal FocusChanged, for Reroder. GNOME Shell 43 and 44 (scripts); 45 and
// later load focus@reroder.org, the same as a module.
const { Gio, GLib } = imports.gi;

const PATH = '/org/reroder/Reroder/ShellFocus';
const INTERFACE = `<node><interface name="org.reroder.Reroder.ShellFocus">
  <property name="FocusedPid" type="i" access="read"/>
  <signal name="FocusChanged"><arg name="pid" type="i"/></signal>
</interface></node>`;

class Extension {
    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._exported.export(Gio.DBus.session, PATH);
        this._focusId = global.display.connect('notify::focus-window', () => this._changed());
    }

    disable() {
        global.display.disconnect(this._focusId);
        // Whoever listens must not keep the last window it heard of as the one in front.
        this._exported.emit_signal('FocusChanged', new GLib.Variant('(i)', [0]));
        this._exported.unexport();
        this._exported = null;
    }

    get FocusedPid() {
        const window = global.display.focus_window;
        const pid = window ? window.get_pid() : 0;
        return pid > 0 ? pid : 0;
    }

    _changed() {
        const pid = this.FocusedPid;
        this._exported.emit_signal('FocusChanged', new GLib.Variant('(i)', [pid]));
        this._exported.emit_property_changed('FocusedPid', new GLib.Variant('i', pid));
    }
}

function init() {
    return new Extension();
}
