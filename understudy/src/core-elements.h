/* What the core elements share: their any-caps pad templates, property flags, and pads made
 * from a template; and the type of each element that has a file of its own. */
#pragma once

#include "private.h"

inline const MrwStaticPadTemplate any_src = {"src", MRW_PAD_SRC, MRW_PAD_ALWAYS, "ANY"};
inline const MrwStaticPadTemplate any_sink = {"sink", MRW_PAD_SINK, MRW_PAD_ALWAYS, "ANY"};

inline const GParamFlags rw_flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

// The pad of the element's class template called name, added to the element.
inline MrwPad *add_template_pad(MrwElement *e, const char *name) {
  MrwPadTemplate *t = mrw_element_class_get_pad_template(MRW_ELEMENT_GET_CLASS(e), name);
  MrwPad *pad = mrw_pad_new_from_template(t, name);
  mrw_element_add_pad(e, pad);
  return pad;
}

GType mrw_type_find_element_get_type(void);
#define MRW_TYPE_TYPE_FIND_ELEMENT (mrw_type_find_element_get_type())
