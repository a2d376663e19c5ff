// gjs gnome-screenshot.js OUT.png: a picture of GNOME Shell's screen. The shell takes it
// only for a caller that owns org.gnome.Screenshot, so this one takes the name first.
const { Gio, GLib } = imports.gi;

const bus = Gio.bus_get_sync(Gio.BusType.SESSION, null);
bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
    new GLib.Variant('(su)', ['org.gnome.Screenshot', 4]), null, Gio.DBusCallFlags.NONE, -1, null);
bus.call_sync('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot', 'org.gnome.Shell.Screenshot',
    'Screenshot', new GLib.Variant('(bbs)', [false, false, ARGV[0]]), null, Gio.DBusCallFlags.NONE, -1, null);
