// The freedesktop notification server's interface, as the test servers offer it on their
// private buses.
#pragma once

namespace quilm::test {

// D-Bus introspection XML for the four methods. No argument carries a name, so a server reads them
// by position: Notify takes eight (s, u, s, s, s, as, a{sv}, i) and answers one uint32, which
// CloseNotification takes back. GetServerInformation answers four strings and GetCapabilities a
// string array.
inline constexpr const char* kNotificationsIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

} // namespace quilm::test
