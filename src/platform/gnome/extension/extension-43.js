// GNOME Shell 43-44: the extension as a legacy module (imports.*).
'use strict';

const {Clutter, Gio, GLib, Meta, Shell, St} = imports.gi;
const Main = imports.ui.main;
const ExtensionUtils = imports.misc.extensionUtils;

@SERVICE@
/* exported init */
function init() {
    return new QuilloShellService(ExtensionUtils.getCurrentExtension().dir);
}
