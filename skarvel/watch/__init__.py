"""Price watches: trips whose cheapest price is checked again and again,
their history in an embedded SQLite database (`store`), the rule that says
when a price has dropped (`rules`), one check of a watch (`checks`), the
webhooks that announce a drop (`notify`) and the price over time drawn in
the terminal (`chart`)."""
