// GNOME Shell 45 and later: the extension as an ES module.
import Clutter from 'gi://Clutter';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import St from 'gi://St';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

@SERVICE@
export default class QuilloAIExtension extends Extension {
    enable() {
        this._service = new QuilloShellService(this.dir);
        this._service.enable();
    }

    disable() {
        this._service.disable();
        this._service = null;
    }
}
