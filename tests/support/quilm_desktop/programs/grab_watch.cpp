// The key grabs that X clients take on the display, as the X server handles them, through the
// RECORD extension: a test knows that a program holds its system-wide shortcut before it
// presses it, without touching the keyboard or the program. Prints a line for every GrabKey and
// UngrabKey request of any client, for every BadAccess error that refuses a GrabKey (another
// client holds the combination) and for every client that leaves (its grabs go with it):
//
//   ready                                  the recording runs: nothing later is missed
//   grab CLIENT SEQ KEYSYM MODIFIERS       a passive grab asked for
//   ungrab CLIENT SEQ KEYSYM MODIFIERS     given up (KEYSYM "any": every key; MODIFIERS 0x8000:
//                                          any modifiers)
//   refused CLIENT SEQ                     the grab of that request was refused
//   gone CLIENT                            the client's connection closed
//
// CLIENT is the client's resource-id base, SEQ the low 16 bits of the request's sequence
// number, KEYSYM the key's first keysym ("m"), MODIFIERS the modifier mask, all but KEYSYM in
// hexadecimal. The server records a request as it carries it out, so a request of another
// client that comes after the line was read (a key press from the test) is handled after it.
//
// Usage: grab_watch        (on $DISPLAY; runs until it is ended)
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <cstdio>

namespace {

Display* g_control = nullptr;

const char* keysym_name(unsigned keycode) {
    if (keycode == 0)
        return "any";
    KeySym sym = XkbKeycodeToKeysym(g_control, static_cast<KeyCode>(keycode), 0, 0);
    const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
    return name ? name : "unknown";
}

void on_data(XPointer, XRecordInterceptData* data) {
    const auto seq = static_cast<unsigned>(data->client_seq & 0xffff);
    switch (data->category) {
    case XRecordStartOfData:
        std::printf("ready\n");
        break;
    case XRecordFromClient: {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data->data);
        if (data->data_len * 4 >= sizeof(xGrabKeyReq) && bytes[0] == X_GrabKey) {
            const auto* r = reinterpret_cast<const xGrabKeyReq*>(data->data);
            std::printf("grab %lx %x %s %x\n", data->id_base, seq, keysym_name(r->key),
                        static_cast<unsigned>(r->modifiers));
        } else if (data->data_len * 4 >= sizeof(xUngrabKeyReq) && bytes[0] == X_UngrabKey) {
            const auto* r = reinterpret_cast<const xUngrabKeyReq*>(data->data);
            std::printf("ungrab %lx %x %s %x\n", data->id_base, seq, keysym_name(r->key),
                        static_cast<unsigned>(r->modifiers));
        }
        break;
    }
    case XRecordFromServer: {
        const auto* e = reinterpret_cast<const xError*>(data->data);
        if (data->data_len * 4 >= sizeof(xError) && e->type == X_Error &&
            e->errorCode == BadAccess && e->majorCode == X_GrabKey)
            std::printf("refused %lx %x\n", data->id_base,
                        static_cast<unsigned>(e->sequenceNumber & 0xffff));
        break;
    }
    case XRecordClientDied:
        std::printf("gone %lx\n", data->id_base);
        break;
    default:
        break;
    }
    std::fflush(stdout);
    XRecordFreeData(data);
}

} // namespace

int main() {
    // One connection to set up the recording and look up keys, one that receives it.
    g_control = XOpenDisplay(nullptr);
    Display* receiver = XOpenDisplay(nullptr);
    if (!g_control || !receiver) {
        std::fprintf(stderr, "grab_watch: cannot open the display\n");
        return 1;
    }
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(g_control, &major, &minor)) {
        std::fprintf(stderr, "grab_watch: the X server has no RECORD extension\n");
        return 1;
    }
    XRecordRange* range = XRecordAllocRange();
    if (!range) {
        std::fprintf(stderr, "grab_watch: out of memory\n");
        return 1;
    }
    range->core_requests.first = X_GrabKey;
    range->core_requests.last = X_UngrabKey;
    range->errors.first = BadAccess;
    range->errors.last = BadAccess;
    range->client_died = True;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordContext context =
        XRecordCreateContext(g_control, XRecordFromClientSequence, &clients, 1, &range, 1);
    XFree(range);
    if (!context) {
        std::fprintf(stderr, "grab_watch: cannot create a recording context\n");
        return 1;
    }
    XSync(g_control, False);
    if (!XRecordEnableContext(receiver, context, on_data, nullptr)) {
        std::fprintf(stderr, "grab_watch: cannot enable the recording\n");
        return 1;
    }
    return 0;
}
