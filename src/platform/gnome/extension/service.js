// The desktop services QuilloAI needs on GNOME, offered on the session bus.
// GNOME gives its Wayland clients no clipboard of other windows, no synthetic
// keys and no global shortcuts; the shell has them all, so this extension
// lends them to the application, and to no one else.
//
// This file is the body of both builds of the extension (GNOME Shell 43-44
// and 45+); each build puts its own imports before it and its own entry
// point after it (extension-43.js, extension-45.js). It uses the names those
// imports bind: Clutter, Gio, GLib, Meta, Shell, St, Main.

const SERVICE_NAME = 'ai.quillo.QuilloAI.Shell';
const SERVICE_PATH = '/ai/quillo/QuilloAI/Shell';
const SERVICE_INTERFACE = 'ai.quillo.QuilloAI.Shell1';
const INTERFACE_FILE = `${SERVICE_INTERFACE}.xml`;
const SERVICE_VERSION = 1;
// The name the application owns while it runs: its callers are the owner.
const APP_NAME = 'ai.quillo.QuilloAI';
const NOT_ALLOWED = `${SERVICE_INTERFACE}.Error.NotAllowed`;
const FAILED = `${SERVICE_INTERFACE}.Error.Failed`;

var QuilloShellService = class {
    // `dir` is the extension's folder (a Gio.File), which holds the interface.
    constructor(dir) {
        this._dir = dir;
        this._bindings = new Map();  // name -> accelerator action
    }

    enable() {
        const [, xml] = this._dir.get_child(INTERFACE_FILE).load_contents(null);
        this._object = Gio.DBusExportedObject.wrapJSObject(new TextDecoder().decode(xml), this);
        this._object.export(Gio.DBus.session, SERVICE_PATH);
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, SERVICE_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        const seat = Clutter.get_default_backend().get_default_seat();
        this._keyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
        this._acceleratorId = global.display.connect('accelerator-activated',
            (display, action) => this._onAccelerator(action));
    }

    disable() {
        global.display.disconnect(this._acceleratorId);
        for (const name of [...this._bindings.keys()])
            this._unbind(name);
        this._keyboard = null;
        Gio.bus_unown_name(this._nameId);
        this._object.unexport();
        this._object = null;
    }

    get Version() {
        return SERVICE_VERSION;
    }

    // Each method answers only the application; `work` gives the reply's
    // values (or throws) once the caller is known to be it.
    _answer(invocation, signature, work) {
        this._appOwner().then(owner => {
            if (!owner || owner !== invocation.get_sender()) {
                invocation.return_dbus_error(NOT_ALLOWED,
                    `only the owner of ${APP_NAME} may call ${SERVICE_INTERFACE}`);
                return null;
            }
            return Promise.resolve(work()).then(values =>
                invocation.return_value(new GLib.Variant(signature, values)));
        }).catch(error => invocation.return_dbus_error(FAILED, String(error)));
    }

    // The unique name that owns the application's name, or null.
    _appOwner() {
        return this._busCall('GetNameOwner', APP_NAME).catch(() => null);
    }

    _busCall(method, argument) {
        return new Promise((resolve, reject) => {
            Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus',
                'org.freedesktop.DBus', method, new GLib.Variant('(s)', [argument]), null,
                Gio.DBusCallFlags.NONE, -1, null, (connection, result) => {
                    try {
                        resolve(connection.call_finish(result).deepUnpack()[0]);
                    } catch (error) {
                        reject(error);
                    }
                });
        });
    }

    // A signal for the application alone.
    _signal(name, signature, values) {
        this._appOwner().then(owner => {
            if (owner) {
                Gio.DBus.session.emit_signal(owner, SERVICE_PATH, SERVICE_INTERFACE, name,
                    new GLib.Variant(signature, values));
            }
        });
    }

    ReadTextAsync([selection], invocation) {
        this._answer(invocation, '(bs)', () => {
            const type = {primary: St.ClipboardType.PRIMARY,
                clipboard: St.ClipboardType.CLIPBOARD}[selection];
            if (type === undefined)
                throw new Error(`no selection named "${selection}"`);
            return new Promise(resolve => {
                St.Clipboard.get_default().get_text(type,
                    (clipboard, text) => resolve(text === null ? [false, ''] : [true, text]));
            });
        });
    }

    // The shell serves the text; it never says when a program fetched it
    // (a selection source of our own would, but its read_async cannot be
    // written in JavaScript: it takes a callback).
    WriteClipboardAsync([text], invocation) {
        this._answer(invocation, '()', () => {
            St.Clipboard.get_default().set_text(St.ClipboardType.CLIPBOARD, text);
            return [];
        });
    }

    PressKeysAsync([keysyms], invocation) {
        this._answer(invocation, '(b)', () => {
            if (keysyms.length === 0)
                return [false];
            let time = GLib.get_monotonic_time();
            for (const keysym of keysyms)
                this._keyboard.notify_keyval(time++, keysym, Clutter.KeyState.PRESSED);
            for (const keysym of [...keysyms].reverse())
                this._keyboard.notify_keyval(time++, keysym, Clutter.KeyState.RELEASED);
            return [true];
        });
    }

    FocusedWindowAsync(params, invocation) {
        this._answer(invocation, '(tsssib)', () => {
            const win = global.display.focus_window;
            if (!win)
                return [0, '', '', '', 0, false];
            return [win.get_id(), win.get_wm_class() ?? '',
                win.get_gtk_application_id() ?? win.get_sandboxed_app_id() ?? '',
                win.get_title() ?? '', win.get_pid(),
                win.get_client_type() === Meta.WindowClientType.WAYLAND];
        });
    }

    ActivateWindowAsync([id], invocation) {
        this._answer(invocation, '(b)', () => {
            const win = this._windows().find(w => w.get_id() === id);
            if (!win)
                return [false];
            Main.activateWindow(win);
            return [true];
        });
    }

    PointerAsync(params, invocation) {
        this._answer(invocation, '(ii)', () => {
            const [x, y] = global.get_pointer();
            return [x, y];
        });
    }

    BindKeyAsync([name, accelerator], invocation) {
        this._answer(invocation, '(b)', () => {
            this._unbind(name);
            const action = global.display.grab_accelerator(accelerator, Meta.KeyBindingFlags.NONE);
            if (action === Meta.KeyBindingAction.NONE)
                return [false];
            // Among windows, menus and the overview; not over a system
            // dialog (a password prompt, say) nor the lock screen.
            Main.wm.allowKeybinding(Meta.external_binding_name_for_action(action),
                Shell.ActionMode.NORMAL | Shell.ActionMode.OVERVIEW | Shell.ActionMode.POPUP);
            this._bindings.set(name, action);
            return [true];
        });
    }

    UnbindKeyAsync([name], invocation) {
        this._answer(invocation, '(b)', () => [this._unbind(name)]);
    }

    _unbind(name) {
        const action = this._bindings.get(name);
        if (action === undefined)
            return false;
        this._bindings.delete(name);
        Main.wm.allowKeybinding(Meta.external_binding_name_for_action(action),
            Shell.ActionMode.NONE);
        return global.display.ungrab_accelerator(action);
    }

    _onAccelerator(action) {
        for (const [name, bound] of this._bindings) {
            if (bound === action)
                this._signal('KeyPressed', '(s)', [name]);
        }
    }

    PlaceWindowAsync([title, x, y], invocation) {
        this._answer(invocation, '(bii)', () =>
            this._busCall('GetConnectionUnixProcessID', invocation.get_sender()).then(pid => {
                const win = this._windows().find(w => w.get_pid() === pid && w.get_title() === title);
                if (!win)
                    return [false, 0, 0];
                win.move_frame(true, x, y);
                return this._settledAt(win, x, y).then(frame => [true, frame.x, frame.y]);
            }));
    }

    // A Wayland window moves once its client has answered: the frame where
    // it is at (x, y), or where it is after a second.
    _settledAt(win, x, y) {
        return new Promise(resolve => {
            const frame = win.get_frame_rect();
            if (frame.x === x && frame.y === y) {
                resolve(frame);
                return;
            }
            let timeout = 0;
            const changed = win.connect('position-changed', () => {
                const now = win.get_frame_rect();
                if (now.x === x && now.y === y) {
                    win.disconnect(changed);
                    GLib.source_remove(timeout);
                    resolve(now);
                }
            });
            timeout = GLib.timeout_add(GLib.PRIORITY_DEFAULT, 1000, () => {
                win.disconnect(changed);
                resolve(win.get_frame_rect());
                return GLib.SOURCE_REMOVE;
            });
        });
    }

    _windows() {
        return global.get_window_actors().map(actor => actor.get_meta_window())
            .filter(win => win && !win.is_override_redirect());
    }
};
